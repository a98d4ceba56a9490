#pragma once
// The service's state: accounts (password hash, user ID, key pair, figures), exits, plans,
// top-up amounts and each account's payment records, kept in one JSON file and rewritten
// atomically after every change; plus the sessions, which live in memory only. Every operation
// returns either its reply value or the refusal text the client shows. Thread-safe.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "protocol/records.hpp"
#include "service/switches.hpp"

namespace t31::service {

struct Plan {
  std::int64_t id = 0;
  std::string name;
  std::int64_t priceMicro = 0;
  std::int64_t trafficBytes = 0;  // added to the allowance
  std::int64_t days = 0;          // added to the account's expiry
  std::int64_t vipLevel = 0;
};

struct Order {
  std::int64_t id = 0;
  std::string status;  // "pending", "paid", "expired"
  std::int64_t amountUnits = 0;
  std::int64_t priceMicro = 0;  // what must arrive, unique among pending orders
  std::string address;
  Time expiresAt;
  std::string lastError, txHash;
};

struct Purchase {
  std::int64_t id = 0;
  std::int64_t planID = 0;
  std::string planName;
  std::int64_t priceMicro = 0;
  Time createdAt;
  std::string requestKey;
};

struct Account {
  std::int64_t userID = 0;
  std::string username;
  std::string passwordHash;  // "pbkdf2-sha256$<iterations>$<salt b64>$<hash b64>"
  std::string privateKey, publicKey;  // standard Base64 of 32 bytes
  AccountStatus figures;
  std::optional<Time> accountExpires;
  std::int64_t sessionSeconds = 86400;
  std::int64_t balanceMicro = 0;
  std::string depositAddress;
  std::vector<Order> orders;
  std::vector<Purchase> purchases;
};

struct StateData {
  std::int64_t nextID = 1;  // orders and purchases
  std::vector<Account> accounts;
  std::vector<Proxy> exits;
  std::vector<Plan> plans;
  std::vector<std::int64_t> topupAmounts;
};

struct Session {
  std::int64_t userID = 0;
  std::chrono::system_clock::time_point expires;
};

// A refusal: the text goes back as {"error": text}.
struct Refusal {
  std::string text;
};
using OpResult = std::expected<boost::json::value, Refusal>;

// Open relays per account (user ID), counted from their "ready" until they end; memory only.
class ActiveRelays {
 public:
  void Opened(std::int64_t userID);
  void Closed(std::int64_t userID);
  std::int64_t Count(std::int64_t userID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::int64_t> n_;
};

class Store {
 public:
  // Loads `file`, or seeds it (accounts alice and bob, two exits, two plans) when it is missing.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& file);

  // Serves one decoded request. `who` is set to the account's name when one is known (for the
  // log).
  OpResult Handle(const Request& req, const Switches& sw, std::string& who);

  // The signed-in account of a token, if the session is live (for relays).
  std::optional<Account> SessionAccount(std::string_view token);
  // Relays: whether `id` names an exit, and the bytes a relay carried, added to the account's
  // used traffic.
  bool HasExit(std::int64_t id);
  void AddTraffic(std::int64_t userID, std::int64_t bytes);
  // Relays that carry a flow of an account right now, reported as "concurrency_active" by login
  // and account replies. Shared: a relay still holds it while its coroutine frame is destroyed
  // with the executor, after the store itself has gone.
  const std::shared_ptr<ActiveRelays>& Active() const { return active_; }

  // The password hash format used in the state file.
  static Result<std::string> HashPassword(std::string_view password);
  static bool CheckPassword(std::string_view password, std::string_view hash);

 private:
  explicit Store(std::filesystem::path file) : file_(std::move(file)) {}
  Status save();
  Account* byUserID(std::int64_t id);
  Result<Account*> sessionOf(const Request& req);  // error = refusal text
  OpResult login(const Request& req, const Switches& sw, std::string& who);
  OpResult createOrder(Account& a, const Request& req);
  OpResult purchasePlan(Account& a, const Request& req);
  boost::json::value paymentView(Account& a, bool allocate);
  // Moves pending orders on: expired after their lock, paid when the "pay_orders" switch is on.
  void settleOrders(Account& a, const Switches& sw);

  std::filesystem::path file_;
  std::mutex mu_;
  StateData d_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::shared_ptr<ActiveRelays> active_ = std::make_shared<ActiveRelays>();
};

}  // namespace t31::service
