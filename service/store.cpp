/*
 * Holds accounts, exits, plans and payment records in memory and writes the whole state to one
 * JSON file when it changes. Handle is the way in for API operations: under the store's lock it
 * logs a user in, or finds the account by session token, settles its pending orders and runs the
 * operation. The private steps it calls take no store lock themselves and rely on the one Handle
 * holds. Sessions and counts of open relays are not written to the file, so a restart ends every
 * session. The relay counts have a lock of their own.
 */
#include "service/store.hpp"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/json.hpp"
#include "base/base64.hpp"
#include "protocol/noise.hpp"

namespace t31::service {
namespace fs = std::filesystem;
namespace bj = boost::json;
using json::Put;
using SysClock = std::chrono::system_clock;

namespace {

// Refusal texts the client shows as they stand.
constexpr std::string_view kBadLogin = "账号或密码错误";
constexpr std::string_view kBadSession = "会话已过期或账号设置已更新，请重新登录";
constexpr std::string_view kUnknownOp = "不支持的操作";
constexpr std::string_view kBadAmount = "充值金额无效";
constexpr std::string_view kPendingOrder = "已有等待支付的订单，请先完成或等待其过期";
constexpr std::string_view kNoRequestKey = "购买请求缺少请求编号";
constexpr std::string_view kNoPlan = "套餐不存在";
constexpr std::string_view kPriceChanged = "套餐价格已变化，请刷新后重试";
constexpr std::string_view kNoBalance = "余额不足，请先充值";
constexpr std::string_view kKeyReused = "购买请求编号已用于其他套餐或价格";
constexpr std::string_view kNoPlanYet = "尚未购买套餐，请充值余额后购买套餐";

// The cost of new hashes. Each record carries its own count, so changing this leaves older records
// usable as long as their count is within the bounds CheckPassword accepts.
constexpr int kPBKDF2Iterations = 50000;
// How long an order stays payable. Until it ends, the account cannot open another one.
constexpr auto kOrderLock = std::chrono::minutes(30);

// Times are cut down to whole seconds, so an end computed from 12:00:00.9 plus 30 minutes is
// 12:30:00.
Time now() { return Time{std::chrono::floor<std::chrono::seconds>(SysClock::now()), std::chrono::seconds(0)}; }
Time at(SysClock::time_point t) { return Time{std::chrono::floor<std::chrono::seconds>(t), std::chrono::seconds(0)}; }

// Millionths as a decimal text with six places: 13500000 becomes "13.500000" and -1 becomes
// "-0.000001".
std::string usdt(std::int64_t micro) {
  char buf[48];
  const char* sign = micro < 0 ? "-" : "";
  // Negated in unsigned arithmetic because the lowest int64 has no positive counterpart and
  // negating it directly would overflow.
  std::uint64_t m = micro < 0 ? 0 - static_cast<std::uint64_t>(micro) : static_cast<std::uint64_t>(micro);
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%06" PRIu64, sign, m / 1000000, m % 1000000);
  return buf;
}

// Gives two digits per byte, so 32 bytes make 64 characters. The result is empty when the random
// source fails, which login checks before it opens a session.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// A deposit address of the TRON form: "T" and 33 Base58 characters.
std::string newDepositAddress() {
  static constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  unsigned char b[33];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  std::string s = "T";
  for (unsigned char c : b) s.push_back(kB58[c % 58]);
  return s;
}

// ---- state file encoding ----

bj::object toJSON(const Plan& p) {
  bj::object o;
  Put(o, "id", p.id);
  Put(o, "name", p.name);
  Put(o, "price_micro", p.priceMicro);
  Put(o, "traffic_bytes", p.trafficBytes);
  Put(o, "days", p.days);
  Put(o, "vip_level", p.vipLevel);
  return o;
}

// Serves both the state file and replies to the client. "price_usdt" is for display: fromJSON does
// not read it back, and "price_micro" is the amount that counts.
bj::object toJSON(const Order& r) {
  bj::object o;
  Put(o, "id", r.id);
  Put(o, "status", r.status);
  Put(o, "amount_units", r.amountUnits);
  Put(o, "price_micro", r.priceMicro);
  Put(o, "price_usdt", usdt(r.priceMicro));
  Put(o, "address", r.address);
  Put(o, "expires_at", r.expiresAt);
  Put(o, "last_error", r.lastError);
  Put(o, "tx_hash", r.txHash);
  return o;
}

// The state file needs the request key to recognise retries after a restart; replies leave it out.
bj::object toJSON(const Purchase& r, bool withKey) {
  bj::object o;
  Put(o, "id", r.id);
  Put(o, "plan_id", r.planID);
  Put(o, "plan_name", r.planName);
  Put(o, "price_micro", r.priceMicro);
  Put(o, "created_at", r.createdAt);
  if (withKey) Put(o, "request_key", r.requestKey);
  return o;
}

// The figures and the account's own fields share one flat object, and fromJSON reads both from it.
// A new field here needs a name that the figures do not use, or it would overwrite theirs.
bj::object toJSON(const Account& a) {
  bj::object o = ToJSON(a.figures).as_object();
  o.erase("concurrency_active");  // a live figure, never stored
  Put(o, "user_id", a.userID);
  Put(o, "username", a.username);
  Put(o, "password_hash", a.passwordHash);
  // Stored because login hands the key pair to the client.
  Put(o, "private_key", a.privateKey);
  Put(o, "public_key", a.publicKey);
  Put(o, "account_expires", a.accountExpires);
  Put(o, "session_seconds", a.sessionSeconds);
  Put(o, "balance_micro", a.balanceMicro);
  Put(o, "deposit_address", a.depositAddress);
  bj::array orders, purchases;
  for (auto& r : a.orders) orders.push_back(toJSON(r));
  for (auto& r : a.purchases) purchases.push_back(toJSON(r, true));
  o["orders"] = std::move(orders);
  o["purchases"] = std::move(purchases);
  return o;
}

bj::value toJSON(const StateData& d) {
  bj::object o;
  Put(o, "next_id", d.nextID);
  bj::array accounts, plans, amounts;
  for (auto& a : d.accounts) accounts.push_back(toJSON(a));
  for (auto& p : d.plans) plans.push_back(toJSON(p));
  for (auto n : d.topupAmounts) amounts.push_back(n);
  o["accounts"] = std::move(accounts);
  o["exits"] = ToJSON(d.exits);
  o["plans"] = std::move(plans);
  o["topup_amounts"] = std::move(amounts);
  return o;
}

// Reads an array of objects, appending one T per entry. A missing or null key leaves `out` as it
// is; another type, or an entry that is not an object, is an error. `each` gets the entry both as
// a Reader and as a raw value, because the FromJSON functions take the value. After an error `out`
// may hold the entries read so far, so callers drop the whole result.
template <class T, class F>
Status readArray(const json::Reader& r, std::string_view key, std::vector<T>& out, F each) {
  const bj::value* v = r.Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail("state: " + std::string(key) + " is not an array");
  for (auto& item : v->as_array()) {
    if (!item.is_object()) return fail("state: an entry of " + std::string(key) + " is not an object");
    T t{};
    if (auto st = each(json::Reader(item.as_object()), item, t); !st) return st;
    out.push_back(std::move(t));
  }
  return {};
}

// The list is built in full before the first failure is picked, so every read in it runs, left to
// right, even after one has failed. Steps that depend on an earlier one need a check of their own
// in between.
Status firstError(std::initializer_list<Status> all) {
  for (auto& s : all) {
    if (!s) return s;
  }
  return {};
}

Result<StateData> fromJSON(const bj::value& v) {
  if (!v.is_object()) return fail("state: not an object");
  json::Reader r(v.as_object());
  StateData d;
  auto st = firstError({
      r.Get("next_id", d.nextID),
      readArray(r, "accounts", d.accounts,
                [](const json::Reader& a, const bj::value& item, Account& x) -> Status {
                  if (auto s = FromJSON(item, x.figures); !s) return s;
                  // Drops a count the file may carry; the live one comes from ActiveRelays.
                  x.figures.ConcurrencyActive.reset();
                  auto s = firstError({a.Get("user_id", x.userID), a.Get("username", x.username),
                                       a.Get("password_hash", x.passwordHash), a.Get("private_key", x.privateKey),
                                       a.Get("public_key", x.publicKey), a.Get("account_expires", x.accountExpires),
                                       a.Get("session_seconds", x.sessionSeconds),
                                       a.Get("balance_micro", x.balanceMicro),
                                       a.Get("deposit_address", x.depositAddress)});
                  if (!s) return s;
                  s = readArray(a, "orders", x.orders, [](const json::Reader& o, const bj::value&, Order& y) {
                    return firstError({o.Get("id", y.id), o.Get("status", y.status),
                                       o.Get("amount_units", y.amountUnits), o.Get("price_micro", y.priceMicro),
                                       o.Get("address", y.address), o.Get("expires_at", y.expiresAt),
                                       o.Get("last_error", y.lastError), o.Get("tx_hash", y.txHash)});
                  });
                  if (!s) return s;
                  return readArray(a, "purchases", x.purchases, [](const json::Reader& o, const bj::value&, Purchase& y) {
                    return firstError({o.Get("id", y.id), o.Get("plan_id", y.planID),
                                       o.Get("plan_name", y.planName), o.Get("price_micro", y.priceMicro),
                                       o.Get("created_at", y.createdAt), o.Get("request_key", y.requestKey)});
                  });
                }),
      readArray(r, "exits", d.exits,
                [](const json::Reader&, const bj::value& item, Proxy& x) { return FromJSON(item, x); }),
      readArray(r, "plans", d.plans,
                [](const json::Reader& o, const bj::value&, Plan& y) {
                  return firstError({o.Get("id", y.id), o.Get("name", y.name), o.Get("price_micro", y.priceMicro),
                                     o.Get("traffic_bytes", y.trafficBytes), o.Get("days", y.days),
                                     o.Get("vip_level", y.vipLevel)});
                }),
  });
  if (!st) return fail(st.error());
  // These are plain numbers, so readArray, which wants objects, does not fit. A missing list stays
  // empty, and createOrder then refuses every amount.
  if (const bj::value* amounts = r.Find("topup_amounts"); amounts && amounts->is_array()) {
    for (auto& n : amounts->as_array()) {
      auto i = json::ToInt64(n);
      if (!i) return fail(i.error());
      d.topupAmounts.push_back(*i);
    }
  }
  return d;
}

Result<Account> seedAccount(std::int64_t id, std::string name, std::string_view password) {
  Account a;
  a.userID = id;
  a.username = std::move(name);
  auto hash = Store::HashPassword(password);
  if (!hash) return fail(hash.error());
  a.passwordHash = *hash;
  auto kp = GenerateKeyPair();
  if (!kp) return fail(kp.error());
  a.privateKey = Base64Encode(kp->Private);
  a.publicKey = Base64Encode(kp->Public);
  return a;
}

// The state of a first start: one account with a running plan and a balance of 25 USDT, and one
// without a plan. IDs of accounts, exits and plans are fixed here, while nextID numbers orders and
// purchases in one common sequence.
Result<StateData> seed() {
  StateData d;
  d.nextID = 1;
  auto alice = seedAccount(1, "alice", "alice-password");
  auto bob = seedAccount(2, "bob", "bob-password");
  if (!alice) return fail(alice.error());
  if (!bob) return fail(bob.error());
  alice->figures.VIP = 2;
  alice->figures.ConcurrencyLimit = 256;
  alice->figures.TrafficLimit = 100'000'000'000;
  alice->figures.TrafficUsed = 1'500'000'000;
  alice->figures.ExpiresAt = at(SysClock::now() + std::chrono::days(365));
  alice->accountExpires = alice->figures.ExpiresAt;
  alice->balanceMicro = 25'000'000;
  // Stands until the first purchase, which clears it.
  bob->figures.ServiceError = std::string(kNoPlanYet);
  d.accounts = {std::move(*alice), std::move(*bob)};
  d.exits = {Proxy{1, "127.0.0.1", 443, 12}, Proxy{2, "127.0.0.2", 443, 35}};
  d.plans = {Plan{1, "月度套餐", 5'000'000, 100'000'000'000, 30, 2}, Plan{2, "季度套餐", 13'500'000, 300'000'000'000, 90, 3}};
  d.topupAmounts = {5, 10, 20, 25, 50, 100};
  return d;
}

}  // namespace

// Each call draws a new salt, so the same password gives a different record every time.
// CheckPassword takes this text apart again, so the two must change together. '$' can separate the
// parts because standard Base64 does not use it.
Result<std::string> Store::HashPassword(std::string_view password) {
  unsigned char salt[16], out[32];
  if (RAND_bytes(salt, sizeof salt) != 1) return fail("no random source");
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, kPBKDF2Iterations,
                        EVP_sha256(), sizeof out, out) != 1) {
    return fail("cannot hash the password");
  }
  return "pbkdf2-sha256$" + std::to_string(kPBKDF2Iterations) + "$" + Base64Encode(salt) + "$" + Base64Encode(out);
}

bool Store::CheckPassword(std::string_view password, std::string_view hash) {
  // pbkdf2-sha256$<iterations>$<salt>$<hash>; anything malformed still costs one derivation so
  // that timing does not tell a broken record from a wrong password.
  int iterations = kPBKDF2Iterations;
  std::vector<std::uint8_t> salt(16), want;
  bool wellFormed = false;
  if (hash.starts_with("pbkdf2-sha256$")) {
    std::string_view rest = hash.substr(14);
    // The first and last '$' enclose the salt. In "50000$<salt>$<hash>" p1 is 5; if both searches
    // find the same '$', a part is missing.
    auto p1 = rest.find('$'), p2 = rest.rfind('$');
    if (p1 != std::string_view::npos && p2 != p1) {
      int it = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + p1, it);
      auto s = Base64Decode(rest.substr(p1 + 1, p2 - p1 - 1));
      auto h = Base64Decode(rest.substr(p2 + 1));
      // The whole count must be digits and lie in a range that keeps a damaged record from making
      // the check nearly free or very long. The hash must be 32 bytes because the comparison below
      // reads that many. The values are taken over together or not at all.
      if (ec == std::errc() && end == rest.data() + p1 && it >= 1000 && it <= 10'000'000 && s && h && h->size() == 32) {
        iterations = it;
        salt = *s;
        want = *h;
        wellFormed = true;
      }
    }
  }
  unsigned char got[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof got, got) != 1) {
    return false;
  }
  // wellFormed has to be tested first: without it `want` is empty and the comparison would read
  // past its end. CRYPTO_memcmp takes the same time wherever the bytes differ.
  return wellFormed && CRYPTO_memcmp(got, want.data(), sizeof got) == 0;
}

// A file that exists but does not parse is an error and is left alone, as seeding over it would
// lose balances and purchases. Without a file the seed is saved at once, so a folder that cannot
// be written shows at the start and not at the first purchase.
Result<std::unique_ptr<Store>> Store::Open(const fs::path& file) {
  std::unique_ptr<Store> s(new Store(file));
  if (fs::exists(file)) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (!in) return fail("state: cannot read " + file.string());
    auto v = json::Parse(buf.str());
    if (!v) return fail(wrap("state: " + file.string() + ": ", v.error()));
    auto d = fromJSON(*v);
    if (!d) return fail(d.error());
    s->d_ = std::move(*d);
    return s;
  }
  auto d = seed();
  if (!d) return fail(d.error());
  s->d_ = std::move(*d);
  if (auto st = s->save(); !st) return fail(st.error());
  return s;
}

// Writes the whole state beside the old file and renames it into place. It reads all of d_, so the
// caller must hold the lock; Open may call it without, as nobody else has the store yet.
Status Store::save() {
  fs::path tmp = file_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("state: cannot write " + tmp.string());
    std::error_code ec;
    // Set before the data goes in, as the state holds private keys and password hashes.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    out << json::Serialize(toJSON(d_)) << '\n';
    if (!out) return fail("state: cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, file_, ec);
  if (ec) return fail("state: cannot replace " + file_.string() + ": " + ec.message());
  return {};
}

// The pointer leads into the accounts vector, so use it only under the lock and do not keep it
// across a change to that vector.
Account* Store::byUserID(std::int64_t id) {
  for (auto& a : d_.accounts) {
    if (a.userID == id) return &a;
  }
  return nullptr;
}

// Finds the account behind a token; the caller holds the lock. An empty, unknown or expired token
// and one whose account is gone get the same text. An expired session is removed when it is next
// used, and one that ends exactly now counts as expired.
Result<Account*> Store::sessionOf(const Request& req) {
  auto it = sessions_.find(req.Token);
  if (req.Token.empty() || it == sessions_.end()) return fail(std::string(kBadSession));
  if (it->second.expires <= SysClock::now()) {
    sessions_.erase(it);
    return fail(std::string(kBadSession));
  }
  Account* a = byUserID(it->second.userID);
  if (!a) return fail(std::string(kBadSession));
  return a;
}

// Returns a copy, so the caller can read it after the lock is released. Traffic or purchases
// booked later do not show in it.
std::optional<Account> Store::SessionAccount(std::string_view token) {
  std::lock_guard lock(mu_);
  Request req;
  req.Token = std::string(token);
  auto a = sessionOf(req);
  if (!a) return std::nullopt;
  return **a;
}

bool Store::HasExit(std::int64_t id) {
  std::lock_guard lock(mu_);
  for (const auto& e : d_.exits) {
    if (e.ID == id) return true;
  }
  return false;
}

void Store::AddTraffic(std::int64_t userID, std::int64_t bytes) {
  // Zero and negative counts are dropped, so the used traffic cannot be lowered here.
  if (bytes <= 0) return;
  std::lock_guard lock(mu_);
  if (Account* a = byUserID(userID)) {
    // Every booking rewrites the whole state file, so calling this for each message of a flow
    // would be costly. If the save fails, the figure still counts in memory and goes out with the
    // next save.
    a->figures.TrafficUsed += bytes;
    (void)save();
  }
}

void ActiveRelays::Opened(std::int64_t userID) {
  std::lock_guard lock(mu_);
  ++n_[userID];
}

// Pairs with Opened: two opened and one closed leave 1. A close without an entry is ignored, so
// the count cannot go below zero, and an entry that reaches zero is erased, which keeps the map to
// users with open relays.
void ActiveRelays::Closed(std::int64_t userID) {
  std::lock_guard lock(mu_);
  auto it = n_.find(userID);
  if (it == n_.end()) return;
  if (--it->second <= 0) n_.erase(it);
}

// The store calls this while holding its own lock, so code under this lock must not call into the
// store: the two would then be taken in opposite orders.
std::int64_t ActiveRelays::Count(std::int64_t userID) const {
  std::lock_guard lock(mu_);
  auto it = n_.find(userID);
  return it == n_.end() ? 0 : it->second;
}

// Checks the password, opens a session and returns the account's figures with its key pair. `who`
// is set only after the password has matched, so a failed login leaves it as it was.
OpResult Store::login(const Request& req, const Switches& sw, std::string& who) {
  Account* found = nullptr;
  for (auto& a : d_.accounts) {
    if (a.username == req.Username) found = &a;
  }
  // HMAC (inside PBKDF2) pads keys with zero bytes, so "pw" and "pw\0" would derive alike:
  // a password holding a NUL never matches.
  bool hasNul = req.Password.find('\0') != std::string::npos;
  // An unknown name is checked against an empty record, which still costs one derivation, so the
  // reply time does not tell whether the account exists. All three causes share one refusal for
  // the same reason.
  bool ok = CheckPassword(req.Password, found ? std::string_view(found->passwordHash) : std::string_view());
  if (!found || !ok || hasNul) return std::unexpected(Refusal{std::string(kBadLogin)});
  who = found->username;

  std::string token = randomHex(32);
  if (token.empty()) return std::unexpected(Refusal{"服务暂时不可用"});
  // A session lasts at least 60 seconds, also when the account's value is zero or negative.
  auto expires = SysClock::now() + std::chrono::seconds(std::max<std::int64_t>(found->sessionSeconds, 60));
  // Adds to the map without touching other tokens, so an account can have several sessions at
  // once.
  sessions_[token] = Session{found->userID, expires};

  Login l;
  // Copies just the base part that a login reply shares with the account status; the remaining
  // fields are filled in below.
  static_cast<AccountStatus&>(l) = found->figures;
  l.ConcurrencyActive = active_->Count(found->userID);
  if (!sw.serviceError.empty()) l.ServiceError = sw.serviceError;
  l.UserID = found->userID;
  l.Username = found->username;
  l.Token = token;
  l.PrivateKey = found->privateKey;
  l.PublicKey = found->publicKey;
  if (sw.unpaddedPublicKey) {
    while (!l.PublicKey.empty() && l.PublicKey.back() == '=') l.PublicKey.pop_back();
  }
  // The switch alters the time told to the client only; the session kept here still runs until
  // `expires`.
  l.Expires = FormatRFC3339(at(sw.sessionExpired ? SysClock::now() - std::chrono::hours(1) : expires));
  l.AccountExpires = found->accountExpires;
  auto v = ToJSON(l);
  OPENSSL_cleanse(l.PrivateKey.data(), l.PrivateKey.size());
  return v;
}

// Called before each operation that carries a valid token, so orders end when the account is next
// used and no timer is needed. Expiry is tested first: with both switches on, an order expires.
void Store::settleOrders(Account& a, const Switches& sw) {
  // An order ends either way exactly once: expired when its lock has run out (or the switch says
  // so), otherwise paid when the switch stands in for a transfer of its exact amount arriving.
  auto t = SysClock::now();
  bool changed = false;
  for (auto& o : a.orders) {
    // An order that has ended is passed over, so it cannot be credited twice.
    if (o.status != "pending") continue;
    if (sw.expireOrders || o.expiresAt.UTC <= t) {
      o.status = "expired";
      changed = true;
    } else if (sw.payOrders) {
      o.status = "paid";
      o.txHash = randomHex(32);
      o.lastError.clear();
      // The credit is the exact price, including the few millionths on top: an order for 10 units
      // priced at 10000004 adds 10000004.
      a.balanceMicro += o.priceMicro;
      changed = true;
    }
  }
  // One save covers all orders changed in this pass.
  if (changed) (void)save();
}

// Builds the payment page for the client. Only "payment_address" passes `allocate`; plain
// "payment" reports null until there is an address. Once given, the address is kept for the
// account.
bj::value Store::paymentView(Account& a, bool allocate) {
  if (allocate && a.depositAddress.empty()) {
    a.depositAddress = newDepositAddress();
    (void)save();
  }
  bj::object o;
  Put(o, "balance_usdt", usdt(a.balanceMicro));
  Put(o, "balance_micro", a.balanceMicro);
  if (a.depositAddress.empty()) {
    o["deposit_address"] = nullptr;
  } else {
    Put(o, "deposit_address", a.depositAddress);
  }
  bj::array orders, plans, amounts, purchases;
  // Orders are appended as they are made, so walking backwards lists the newest first; purchases
  // below do the same.
  for (auto it = a.orders.rbegin(); it != a.orders.rend(); ++it) orders.push_back(toJSON(*it));
  for (auto& p : d_.plans) {
    bj::object po;
    Put(po, "id", p.id);
    Put(po, "name", p.name);
    Put(po, "price_usdt", usdt(p.priceMicro));
    Put(po, "price_micro", p.priceMicro);
    plans.push_back(std::move(po));
  }
  for (auto n : d_.topupAmounts) amounts.push_back(n);
  for (auto it = a.purchases.rbegin(); it != a.purchases.rend(); ++it) purchases.push_back(toJSON(*it, false));
  o["orders"] = std::move(orders);
  o["plans"] = std::move(plans);
  o["topup_amounts"] = std::move(amounts);
  o["purchases"] = std::move(purchases);
  return o;
}

OpResult Store::createOrder(Account& a, const Request& req) {
  // Only listed amounts pass, which also shuts out zero and negative ones unless the list holds
  // them.
  if (std::find(d_.topupAmounts.begin(), d_.topupAmounts.end(), req.AmountUnits) == d_.topupAmounts.end()) {
    return std::unexpected(Refusal{std::string(kBadAmount)});
  }
  // One pending order at a time. Handle has settled the orders just before, so one whose lock has
  // run out does not block a new one.
  for (auto& o : a.orders) {
    if (o.status == "pending") return std::unexpected(Refusal{std::string(kPendingOrder)});
  }
  if (a.depositAddress.empty()) a.depositAddress = newDepositAddress();
  Order o;
  // The ID must be set before the price, which is derived from it. With ID 3 and 10 units the
  // price is 10000000 + 3 + 1 = 10000004. The extra runs from 1 to 997 and repeats after 997 IDs.
  o.id = d_.nextID++;
  o.status = "pending";
  o.amountUnits = req.AmountUnits;
  // A few millionths on top tell apart transfers of the same amount.
  o.priceMicro = req.AmountUnits * 1'000'000 + (o.id % 997) + 1;
  o.address = a.depositAddress;
  o.expiresAt = at(SysClock::now() + kOrderLock);
  a.orders.push_back(o);
  if (auto st = save(); !st) return std::unexpected(Refusal{"服务暂时不可用"});
  return bj::value(toJSON(o));
}

// Buys a plan from the balance. The request key makes a retry harmless: if the reply to a purchase
// is lost and the client asks again with the same key, plan and price, it gets the first purchase
// back with "repeated" true. This is looked up before plan, price and balance, so the retry also
// succeeds when the plan has changed since or the balance no longer covers it.
OpResult Store::purchasePlan(Account& a, const Request& req) {
  if (req.RequestKey.empty()) return std::unexpected(Refusal{std::string(kNoRequestKey)});
  for (auto& p : a.purchases) {
    if (p.requestKey != req.RequestKey) continue;
    // A retry of a purchase that went through: answered with that purchase, charged nothing. A
    // key that bought something else is a client fault, and succeeding would tell it that the
    // plan it asked for was bought.
    if (p.planID != req.PlanID || p.priceMicro != req.ExpectedPrice) {
      return std::unexpected(Refusal{std::string(kKeyReused)});
    }
    bj::object o;
    o["purchase"] = toJSON(p, false);
    Put(o, "balance_usdt", usdt(a.balanceMicro));
    o["repeated"] = true;
    return bj::value(std::move(o));
  }
  const Plan* plan = nullptr;
  for (auto& p : d_.plans) {
    if (p.id == req.PlanID) plan = &p;
  }
  if (!plan) return std::unexpected(Refusal{std::string(kNoPlan)});
  // The client sends the price it showed to the user, so a change in between leads to a refusal
  // and not to a different charge.
  if (plan->priceMicro != req.ExpectedPrice) return std::unexpected(Refusal{std::string(kPriceChanged)});
  // A balance equal to the price is enough and leaves zero.
  if (a.balanceMicro < plan->priceMicro) return std::unexpected(Refusal{std::string(kNoBalance)});

  a.balanceMicro -= plan->priceMicro;
  // The values follow the field order of Purchase. Name and price are copied, so the record keeps
  // what was paid even if the plan changes later.
  Purchase p{d_.nextID++, plan->id, plan->name, plan->priceMicro, now(), req.RequestKey};
  a.purchases.push_back(p);
  // The plan: its level, its allowance on top, its days on top of the later of now and expiry.
  auto base = SysClock::now();
  // With 10 days left, a 30-day plan ends 40 days from now; with an expiry in the past or none, it
  // ends 30 days from now.
  if (a.figures.ExpiresAt && a.figures.ExpiresAt->UTC > base) {
    base = std::chrono::time_point_cast<SysClock::duration>(a.figures.ExpiresAt->UTC);
  }
  a.figures.ExpiresAt = at(base + std::chrono::days(plan->days));
  a.accountExpires = a.figures.ExpiresAt;
  // The level is replaced, not raised, so a plan of a lower level lowers it. The allowance adds
  // up: 100 GB plus 100 GB gives 200 GB, and the used traffic stays as it is.
  a.figures.VIP = plan->vipLevel;
  a.figures.TrafficLimit += plan->trafficBytes;
  // Only an account without a limit gets 64; a limit set before, such as 256, is kept.
  if (a.figures.ConcurrencyLimit == 0) a.figures.ConcurrencyLimit = 64;
  a.figures.ServiceError.clear();
  if (auto st = save(); !st) return std::unexpected(Refusal{"服务暂时不可用"});
  bj::object o;
  o["purchase"] = toJSON(p, false);
  Put(o, "balance_usdt", usdt(a.balanceMicro));
  o["repeated"] = false;
  return bj::value(std::move(o));
}

// Runs one operation from start to end under the lock, so the balance checked by a purchase is the
// balance charged. `who` is filled in as soon as the account is known and is therefore also set
// when a later step refuses.
OpResult Store::Handle(const Request& req, const Switches& sw, std::string& who) {
  std::lock_guard lock(mu_);
  if (req.Op == "login") {
    // A refusal by switch comes before the password check, so it is given whatever the credentials
    // are.
    if (auto it = sw.refuse.find(req.Op); it != sw.refuse.end()) return std::unexpected(Refusal{it->second});
    return login(req, sw, who);
  }
  // An operation must be listed here and have its own branch below: one that is listed without a
  // branch would fall through to the logout at the end. Unknown names are refused before the token
  // is looked at.
  static const std::vector<std::string_view> kTokenOps = {"proxies", "account", "payment", "payment_address",
                                                          "create_order", "purchase_plan", "logout"};
  if (std::find(kTokenOps.begin(), kTokenOps.end(), req.Op) == kTokenOps.end()) {
    return std::unexpected(Refusal{std::string(kUnknownOp)});
  }
  auto acc = sessionOf(req);
  if (!acc) return std::unexpected(Refusal{acc.error().text()});
  Account& a = **acc;
  who = a.username;
  // Tested after the session, so an invalid token gets the session text even when the switch
  // refuses the operation.
  if (auto it = sw.refuse.find(req.Op); it != sw.refuse.end()) return std::unexpected(Refusal{it->second});
  // Must run before the branches: a payment that has arrived then counts for the purchase in the
  // same request, and the payment view shows orders in their current state.
  settleOrders(a, sw);

  if (req.Op == "proxies") return ToJSON(d_.exits);
  if (req.Op == "account") {
    AccountStatus s = a.figures;
    // The stored figures hold no live count, so it is added to this copy for the reply.
    s.ConcurrencyActive = active_->Count(a.userID);
    if (!sw.serviceError.empty()) s.ServiceError = sw.serviceError;
    return ToJSON(s);
  }
  if (req.Op == "payment") return paymentView(a, false);
  if (req.Op == "payment_address") return paymentView(a, true);
  if (req.Op == "create_order") return createOrder(a, req);
  if (req.Op == "purchase_plan") return purchasePlan(a, req);
  // logout
  sessions_.erase(req.Token);
  // Only the session of this token has ended; others of the same account go on.
  bj::object o;
  o["ok"] = true;
  return bj::value(std::move(o));
}

}  // namespace t31::service
