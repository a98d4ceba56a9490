// The service's replies, once decrypted, through the code the client reads them with: the refusal
// test of every call, the sign-in reply with its key check, the exit list, the account figures,
// the replies that the payment worker passes on (compacted, or re-assembled member by member with
// the purchase key), and the answer to a relay's "open". What the front end writes again from
// them (the dashboard's and the connect worker's lines, the payment lines) must read back as the
// same thing: the window parses those lines.
//
// Input: the reply's plaintext. Every reader sees every input; most refuse most inputs early.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "app/raw_json.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"
#include "client/client.hpp"
#include "client/relay.hpp"
#include "protocol/records.hpp"

namespace {

using namespace t31;

void check(bool ok) {
  if (!ok) std::abort();
}

// A record written from what was read, read again and written again, is the same text.
template <class T>
void roundTrip(const T& first) {
  std::string text = Marshal(first);
  auto again = Unmarshal<T>(text);
  check(again.has_value());
  check(Marshal(*again) == text);
}

// What the front end does with the sign-in reply's times: the session timer's instant and the
// account expiry shown in local time.
void useTimes(const Login& l) {
  if (auto expires = ParseRFC3339(l.Expires)) {
    (void)std::chrono::time_point_cast<std::chrono::system_clock::duration>(expires->UTC);
  }
  if (l.AccountExpires) {
    (void)FormatLocal(std::chrono::time_point_cast<std::chrono::system_clock::duration>(l.AccountExpires->UTC));
  }
}

// The same JSON value. Numbers of the same kind: integers equal, doubles equal to within a few
// units in the last place — Boost.JSON reads a number of more than 19 digits with a last-place
// difference depending on what follows it (a tab, or the end of the text), while the text itself
// is passed on unchanged.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: {
      double x = a.get_double(), y = b.get_double();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      if (x == y) return true;
      return std::abs(x - y) <= 1e-14 * std::max(std::abs(x), std::abs(y));
    }
    case boost::json::kind::array: {
      const auto &p = a.get_array(), &q = b.get_array();
      if (p.size() != q.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!sameValue(p[i], q[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto &p = a.get_object(), &q = b.get_object();
      if (p.size() != q.size()) return false;
      for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
        if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> plain(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)ConfirmRelay(plain);
  auto reply = ReadReply(plain);
  if (!reply) {
    check(!reply.error().text().empty());
    return 0;
  }

  if (auto login = ReadLogin(*reply)) {
    roundTrip(login->first);
    roundTrip(static_cast<const AccountStatus&>(login->first));
    useTimes(login->first);
  } else if (auto l = Unmarshal<Login>(*reply)) {
    roundTrip(*l);  // a reply the key check refuses is still decoded first
  }
  if (auto exits = Unmarshal<std::vector<Proxy>>(*reply)) roundTrip(*exits);
  if (auto account = Unmarshal<AccountStatus>(*reply)) roundTrip(*account);

  // The payment worker: the reply on one line as the service wrote it, or its members and the
  // purchase key.
  auto raw = RawJSON(std::string(text));
  if (!raw) return 0;
  auto compact = CompactJSON(*raw);
  check(compact.has_value());
  auto original = json::Parse(*raw);
  auto reread = json::Parse(*compact);
  check(original && reread && sameValue(*original, *reread));
  // Compacting what is compact changes nothing.
  auto twice = CompactJSON(*compact);
  check(twice && *twice == *compact);
  check(compact->find_first_of(" \t\r\n") == std::string::npos || compact->find('"') != std::string::npos);
  if (auto members = ObjectMembers(*raw)) {
    std::string line = "{";
    for (auto& [name, member] : *members) {
      if (name == "_purchase_key") continue;
      line += member + ",";
    }
    line += "\"_purchase_key\":" + json::Serialize(boost::json::value("key-1")) + "}";
    auto v = json::Parse(line);
    check(v && v->is_object());
  } else {
    check(!original->is_object());
  }
  return 0;
}
