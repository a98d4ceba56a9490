// Client::New and builtinServerKey: address and key checks, no network.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "client/client.hpp"
#include "client/deployment.hpp"

namespace t31 {
namespace {

// Checks which addresses and server keys a client can be built with, and the exact JSON text a
// request becomes. A table drives Client::New through accepted and refused pairs, comparing the
// stored base address or the error text. The remaining tests cover the built-in key, which an
// empty pin selects, and the key order, escaping and fixed version of encoded requests.
constexpr const char* kKey = "I6CdkEY68cwD8888hmyBpW3mVkbVOOwqxxqeko6j+lw=";
constexpr const char* kBadAddress = "服务器地址必须是 https://域名";

// wantBase is compared only for accepted rows, so refused rows leave it out.
struct NewCase {
  std::string base, pin;
  std::string wantError;  // empty: accepted
  std::string wantBase = {};
};

TEST(ClientNew, AddressesAndKeys) {
  // Built from ServiceHost(), so the rows for the built-in key follow the configured host.
  const std::string site = "https://" + std::string(ServiceHost());
  const std::string notSetUp = "此客户端未配置该服务器，请使用 " + site;
  // An accepted address loses its trailing slash but keeps its port, even an explicit :443. Among
  // the refused keys, the first is kKey without its padding, and "AAAA" is valid Base64 but
  // decodes to only 3 bytes.
  const std::vector<NewCase> cases = {
      {"https://api.test", kKey, "", "https://api.test"},
      {"https://api.test/", kKey, "", "https://api.test"},
      {"https://api.test:8443", kKey, "", "https://api.test:8443"},
      {"https://127.0.0.1:8443/", kKey, "", "https://127.0.0.1:8443"},
      {"http://api.test", kKey, kBadAddress},
      {"https://api.test/api", kKey, kBadAddress},
      {"https://user:pw@api.test", kKey, kBadAddress},
      {"https://api.test/?a=1", kKey, kBadAddress},
      {"https://api.test/#frag", kKey, kBadAddress},
      {"https://", kKey, kBadAddress},
      {"api.test", kKey, kBadAddress},
      {"https://api.test:port", kKey, kBadAddress},
      // The built-in key: only the service's own site on 443.
      {site, "", "", site},
      {site + ":443", "", "", site + ":443"},
      {site + ":8443", "", notSetUp},
      {"https://other.example", "", notSetUp},
      {"https://WWW.T31VPN.EXAMPLE", "", notSetUp},
      // Key texts: 32 bytes, standard padded Base64 only.
      {"https://api.test", "I6CdkEY68cwD8888hmyBpW3mVkbVOOwqxxqeko6j+lw", "服务器公钥必须为 32 字节 Base64"},
      {"https://api.test", "AAAA", "服务器公钥必须为 32 字节 Base64"},
      {"https://api.test", "not base64 at all!!", "服务器公钥必须为 32 字节 Base64"},
  };
  // Never run: construction needs only an executor, so no address in the table is contacted.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " / " + c.pin);
    auto r = Client::New(io.get_executor(), c.base, c.pin);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)->BaseURL(), c.wantBase);
      EXPECT_EQ((*r)->Session().UserID, 0);
      EXPECT_EQ((*r)->ProxyID(), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(ClientNew, BuiltinKeyIsA32ByteKey) {
  auto k = builtinServerKey("https://" + std::string(ServiceHost()));
  ASSERT_TRUE(k);
  // This is the length of the Base64 text: 32 bytes make 11 groups of 4 characters, padding
  // included, which gives 44.
  EXPECT_EQ(k->size(), 44u);
  boost::asio::io_context io;
  auto c = Client::New(io.get_executor(), "https://" + std::string(ServiceHost()) + "/", "");
  ASSERT_TRUE(c);
  EXPECT_NE((*c)->ServerKey(), ::t31::Key{});
}

TEST(EncodeRequest, KeyOrderVersionAndOmittedKeys) {
  Request login;
  login.Op = "login";
  login.Username = "alice";
  // A quote, a backslash and a newline, each of which must be escaped in JSON.
  login.Password = "p\"w\\\n";
  login.ClientVersion = "0.0.1";  // replaced: every request carries this client's version
  EXPECT_EQ(EncodeRequest(login),
            R"({"client_version":"1.7.0","op":"login","username":"alice","password":"p\"w\\\n"})");

  // Fills the purchase fields in a different order from the output, which shows that the encoder
  // fixes the key order. The unset username and password do not appear.
  Request buy;
  buy.Op = "purchase_plan";
  buy.PlanID = 2;
  buy.ExpectedPrice = 1500000;
  buy.RequestKey = "k1";
  buy.Token = "t";
  EXPECT_EQ(EncodeRequest(buy),
            R"({"expected_price_micro":1500000,"request_key":"k1","client_version":"1.7.0","plan_id":2,"op":"purchase_plan","token":"t"})");
}

}  // namespace
}  // namespace t31
