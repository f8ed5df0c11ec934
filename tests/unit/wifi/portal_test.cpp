// The credential portal against the module model, with a scripted browser:
// the page, the form decoded into the record, hostile bodies refused with a
// page that says why, the key, and the join that follows.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "devices/supply/supply.h"
#include "wifi_form.h"
#include "wifi_bench.h"

using wifi_test::WifiBench;

namespace {

std::string post(const std::string& body, const std::string& path = "/submit-login") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 192.168.4.1:5000\r\nConnection: keep-alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}
const std::string kGet = "GET / HTTP/1.1\r\nHost: 192.168.4.1:5000\r\nConnection: keep-alive\r\n\r\n";

// A form post with the headers Chromium sends (about 830 bytes of them).
std::string chromium_post(const std::string& body) {
  return "POST /submit-login HTTP/1.1\r\nHost: 192.168.4.1:5000\r\nConnection: keep-alive\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nCache-Control: max-age=0\r\nsec-ch-ua: \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"\r\n"
         "sec-ch-ua-mobile: ?1\r\nsec-ch-ua-platform: \"Android\"\r\nOrigin: http://192.168.4.1:5000\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nUpgrade-Insecure-Requests: 1\r\n"
         "User-Agent: Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/131.0.0.0 Mobile Safari/537.36\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;"
         "q=0.8,application/signed-exchange;v=b3;q=0.7\r\nSec-Fetch-Site: same-origin\r\n"
         "Sec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\n"
         "Referer: http://192.168.4.1:5000/\r\nAccept-Encoding: gzip, deflate\r\n"
         "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8\r\n\r\n" +
         body;
}

// As a browser encodes a form value: letters, digits and *-._ kept, a space
// as '+', every other byte as %XX.
std::string form_encoded(const std::string& value, bool lower_hex = false) {
  static const char* upper = "0123456789ABCDEF";
  static const char* lower = "0123456789abcdef";
  const char* hex = lower_hex ? lower : upper;
  std::string out;
  for (unsigned char c : value) {
    if (isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

bool is_confirmation(const std::string& answer) {
  return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.find("were taken") != std::string::npos &&
         answer.find("<form") == std::string::npos;
}

// A browser on the access point: joins `join_after` after the access point
// comes up, loads the page, then sends each request in turn on a fresh
// connection (a request given as several parts goes out as that many TCP
// segments; a part kClose closes the connection there), keeping what each
// got back.
const std::string kClose = "<close>";
struct Browser {
  using Parts = std::vector<std::string>;
  // `together`: requests sent at once on links of their own after the page.
  Browser(WifiBench& bench, std::vector<Parts> requests, std::vector<std::string> together = {},
          sim::Nanos join_after = 8 * sim::kSec)
      : bench_(bench), requests_(std::move(requests)), together_(std::move(together)), join_after_(join_after) {
    tick();
  }

  std::string page;
  std::vector<std::string> answers;

 private:
  void tick() {
    auto& m = bench_.module();
    if (state_ == 0 && m.access_point_up()) {
      // A person takes a while to pick the network on a phone.
      bench_.board.mcu().sched.after(join_after_, [&m] { m.station_joins(); });
      state_ = 1;
    } else if (state_ == 1 && m.server_listening()) {
      link_ = m.client_connects();
      m.client_sends(link_, kGet);
      state_ = 2;
    } else if (state_ == 2 && !m.link_open(link_)) {
      page = m.sent_to(link_);
      state_ = 3;
      if (!together_.empty()) {
        std::vector<int> links;
        for (size_t i = 0; i < together_.size(); ++i) links.push_back(m.client_connects());
        for (size_t i = 0; i < together_.size(); ++i) m.client_sends(links[i], together_[i]);
        state_ = 4;
      } else {
        next();
      }
    } else if (state_ == 3 && !m.link_open(link_)) {
      answers.push_back(m.sent_to(link_));
      next();
    }
    if (state_ != 4) bench_.board.mcu().sched.after(50 * sim::kMs, [this] { tick(); });
  }
  void next() {
    auto& m = bench_.module();
    if (index_ == requests_.size() || !m.server_listening()) {
      state_ = 4;
      return;
    }
    const Parts& parts = requests_[index_++];
    link_ = m.client_connects();
    for (size_t i = 0; i < parts.size(); ++i) {
      // The parts as separate segments, a little apart.
      bench_.board.mcu().sched.after(i * 20 * sim::kMs, [&m, link = link_, part = parts[i]] {
        if (part == kClose) m.client_closes(link);
        else m.client_sends(link, part);
      });
    }
  }

  WifiBench& bench_;
  std::vector<Parts> requests_;
  std::vector<std::string> together_;
  sim::Nanos join_after_;
  size_t index_ = 0;
  int state_ = 0, link_ = -1;
};

std::string field(const volatile uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(p[i]);
  return s;
}

const std::string kGoodBody = "SSID=My+Net&password=p%40ss%2C%22x%5C";

TEST(Portal, BrowserFormEndsInTheRecordAndTheJoin) {
  WifiBench bench(R"({"wifi":{"networks":[{"ssid":"My Net","password":"p@ss,\"x\\"}]}})");
  Browser browser(bench, {{post(kGoodBody)}});
  bench.run([] {
    Setup_WIFI_Creds_From_Webpage();
    Connect_WIFI();
  });
  EXPECT_EQ(bench.lines_starting("AT+CWSAP=\"ZEL-1a:fe:35:98:d3:7b\",\"\",1,0"), 1);
  EXPECT_EQ(browser.page, std::string(webpage));
  ASSERT_EQ(browser.answers.size(), 1u);
  EXPECT_TRUE(is_confirmation(browser.answers[0])) << browser.answers[0];
  EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net");
  EXPECT_EQ(field(wifi.Password, wifi.Password_length), "p@ss,\"x\\");
  EXPECT_EQ(bench.module().last_join_parameters(), (std::vector<std::string>{"My Net", "p@ss,\"x\\"}));
  EXPECT_NE(bench.module().received().find("AT+CWJAP=\"My Net\",\"p@ss\\,\\\"x\\\\\"\r\n"), std::string::npos);
  EXPECT_EQ(wifi.connection_network_status, 3);
  EXPECT_EQ(bench.lines_starting("AT+CIPSERVER=0"), 1);
  EXPECT_EQ(bench.lcd(1).substr(0, 16), "Wi-Fi Connected.");
}

struct BodyCase {
  const char* name;
  std::vector<std::string> first;  // the hostile request, in segments
  const char* reason;              // in the refusal page; "" when taken
};

TEST(Portal, HostileBodiesGetABoundedAnswer) {
  const std::string long_name = "SSID=" + std::string(33, 'n') + "&password=secret12";
  const BodyCase cases[] = {
      {"overlong name", {post(long_name)}, "longer than 32 bytes"},
      {"overlong password", {post("SSID=Net&password=" + std::string(65, 'p'))}, "longer than 64 bytes"},
      {"CR LF inside a value", {post("SSID=Net%0D%0AAT&password=secret12")}, "control character"},
      {"raw line end inside a value", {post("SSID=Net\r\nX&password=secret12")}, "control character"},
      {"NUL escape", {post("SSID=Net%00&password=secret12")}, "control character"},
      {"bad escape", {post("SSID=Net%G1&password=secret12")}, "% escape"},
      {"escape cut short", {post("SSID=Net&password=abc%4")}, "% escape"},
      {"password missing", {post("SSID=Net")}, "password is missing"},
      {"name missing", {post("password=secret12")}, "name is missing"},
      {"body shorter than announced", {post("SSID=Net&password=secret12").substr(0, 150)}, "did not arrive whole"},
      {"split over several relays",
       {post("SSID=Net&password=secret12").substr(0, 60), post("SSID=Net&password=secret12").substr(60)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    Browser browser(bench, {c.first, {post(kGoodBody)}});
    bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
    if (*c.reason) {
      ASSERT_EQ(browser.answers.size(), 2u);
      EXPECT_EQ(browser.answers[0].rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
      EXPECT_NE(browser.answers[0].find(c.reason), std::string::npos) << browser.answers[0];
      EXPECT_NE(browser.answers[0].find("name=\"viewport\""), std::string::npos) << "readable on a phone";
      EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net") << "the good form that follows is taken";
    } else {
      EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "Net");
      EXPECT_EQ(field(wifi.Password, wifi.Password_length), "secret12");
    }
    EXPECT_EQ(wifi.wifi_connection_status, 10);
    EXPECT_FALSE(bench.module().server_listening());
  }
}

TEST(Portal, SecondRequestBeforeTheFirstIsAnswered) {
  WifiBench bench;
  Browser browser(bench, {}, {"GET /favicon.ico HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", post(kGoodBody)});
  bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
  auto& m = bench.module();
  EXPECT_EQ(m.sent_to(0).rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << "the icon request is answered";
  EXPECT_TRUE(is_confirmation(m.sent_to(1))) << "the form on the second link is answered";
  EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net");
  EXPECT_EQ(wifi.wifi_connection_status, 10);
  EXPECT_FALSE(m.server_listening());
}

// What a phone's browser really sends: the longest legal values, every
// byte escaped, behind Chromium's headers, in one relay larger than the
// receive buffer or cut anywhere into several.
TEST(Portal, LongestValuesBehindChromiumHeaders) {
  std::string name;
  for (int i = 0; i < 8; ++i) name += "\xC3\xA9";  // é: two bytes
  name += "Netz \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x9C\x93 ";
  name += std::string(32 - name.size(), 'x');
  std::string password;
  for (const char* cycle = "\"\\,;&=+%"; password.size() < 64;) password += cycle[password.size() % 8];
  ASSERT_EQ(name.size(), 32u);
  const std::string body = "SSID=" + form_encoded(name) + "&password=" + form_encoded(password);
  const std::string request = chromium_post(body);
  ASSERT_GT(request.size(), static_cast<size_t>(WIFI_RX_BUFFER_SIZE));
  struct Split {
    const char* name;
    std::vector<std::string> parts;
  };
  const Split splits[] = {
      {"one relay", {request}},
      {"headers and body apart", {request.substr(0, request.size() - body.size()), body}},
      {"cut inside the header and an escape",
       {request.substr(0, 7), request.substr(7, request.size() - body.size() + 9 - 7),
        request.substr(request.size() - body.size() + 9)}},
  };
  for (const auto& split : splits) {
    SCOPED_TRACE(split.name);
    WifiBench bench;
    Browser browser(bench, {split.parts});
    bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
    EXPECT_EQ(wifi.wifi_connection_status, 10);
    EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), name);
    EXPECT_EQ(field(wifi.Password, wifi.Password_length), password);
    ASSERT_EQ(browser.answers.size(), 1u);
    EXPECT_TRUE(is_confirmation(browser.answers[0])) << browser.answers[0];
  }
}

// A phone that joins the access point at once, before the board waits for
// it, is served all the same.
TEST(Portal, StationJoiningEarlyIsRemembered) {
  for (sim::Nanos join_after : {0 * sim::kMs, 1500 * sim::kMs, 3000 * sim::kMs}) {
    SCOPED_TRACE(join_after / sim::kMs);
    WifiBench bench;
    Browser browser(bench, {{post(kGoodBody)}}, {}, join_after);
    bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
    EXPECT_EQ(wifi.wifi_connection_status, 10);
    EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net");
  }
}

// A connection closed half-way leaves nothing behind for the next client
// that gets its link number.
TEST(Portal, EachLinkKeepsItsOwnBytes) {
  const std::string slow = post("SSID=Other&password=secret12");
  WifiBench bench;
  Browser browser(bench, {{slow.substr(0, slow.size() - 12), kClose}, {post(kGoodBody)}});
  bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
  ASSERT_EQ(browser.answers.size(), 2u);
  EXPECT_EQ(browser.answers[0], "") << "the closed connection got nothing";
  EXPECT_TRUE(is_confirmation(browser.answers[1])) << browser.answers[1];
  EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net");
  EXPECT_EQ(field(wifi.Password, wifi.Password_length), "p@ss,\"x\\");
}

// The form's escapes in either hex case; a control byte or DEL in a value,
// raw or escaped, refuses the form.
TEST(PortalForm, EscapesInEitherCaseAndControlBytesRefused) {
  PortalForm f;
  const std::string mixed = "SSID=a%2cb%2C%c3%a9%C3%A9&password=%7e%7E%3b%3B%25x";
  ASSERT_EQ(parse_portal_form(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size(), f), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.ssid), f.ssid_length), "a,b,\xC3\xA9\xC3\xA9");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f.password), f.password_length), "~~;;%x");

  std::vector<int> refused_bytes;
  for (int c = 0; c < 0x20; ++c) refused_bytes.push_back(c);
  refused_bytes.push_back(0x7F);
  for (int c : refused_bytes) {
    const std::string raw(1, static_cast<char>(c));
    const std::string escapes[] = {form_encoded(raw, true), form_encoded(raw), raw};
    for (const std::string& e : escapes) {
      for (bool in_name : {true, false}) {
        SCOPED_TRACE(testing::Message() << "byte " << c << " as '" << e << "' in the " << (in_name ? "name" : "password"));
        const std::string body = in_name ? "SSID=ab" + e + "&password=secret12" : "SSID=Net&password=se" + e + "cret";
        PortalForm g;
        const char* why = parse_portal_form(reinterpret_cast<const uint8_t*>(body.data()), body.size(), g);
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find("control character"), std::string::npos) << why;
      }
    }
  }
}

// Nobody configures the board: each wait of the portal ends in bounded
// time, the server goes off, and the join takes the stored credentials.
TEST(Portal, UnattendedPortalEndsAndTheBoardGoesOn) {
  struct Case {
    const char* name;
    bool station;
    uint8_t status;
  };
  const Case cases[] = {{"no device joins", false, 4}, {"a device joins, no browser comes", true, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    auto& m = bench.module();
    std::function<void()> watch = [&] {
      if (m.access_point_up()) {
        if (c.station) bench.board.mcu().sched.after(5 * sim::kSec, [&m] { m.station_joins(); });
        return;
      }
      bench.board.mcu().sched.after(50 * sim::kMs, watch);
    };
    if (c.station) bench.board.mcu().sched.after(0, watch);
    sim::Nanos took = 0;
    bench.run(
        [&] {
          sim::Nanos start = bench.board.mcu().sched.now();
          Setup_WIFI_Creds_From_Webpage();
          took = bench.board.mcu().sched.now() - start;
          Connect_WIFI();
        },
        900 * sim::kSec);
    EXPECT_LE(took, 7 * 60 * sim::kSec);
    EXPECT_EQ(wifi.wifi_connection_status, c.status);
    EXPECT_EQ(wifi.break_command, 0);
    EXPECT_FALSE(m.server_listening());
    EXPECT_EQ(m.joined_ssid(), "VelTor-Field-Net") << "the stored credentials";
  }
}

TEST(Portal, KeyEndsAnyWaitAndTheServerCloses) {
  struct KeyCase {
    const char* name;
    bool station;
    uint8_t status;
    int server_lines;
  };
  const KeyCase cases[] = {
      {"while the access point waits for a device", false, 4, 0},
      {"while the server waits for the browser", true, 5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiBench bench;
    auto& m = bench.module();
    auto& sched = bench.board.mcu().sched;
    auto* supply = bench.board.device<sim::Supply>();
    bool pressed = false;
    bool joining = false;
    std::function<void()> watch = [&] {
      if (c.station && m.access_point_up() && !joining) {
        joining = true;
        sched.after(8 * sim::kSec, [&m] { m.station_joins(); });
      }
      bool ready = c.station ? m.server_listening() : m.access_point_up();
      if (ready && !pressed) {
        pressed = true;
        sched.after(5 * sim::kSec, [supply] { supply->set_key(true); });
        sched.after(5 * sim::kSec + 400 * sim::kMs, [supply] { supply->set_key(false); });
        return;
      }
      sched.after(50 * sim::kMs, watch);
    };
    sched.after(0, watch);
    bench.run([] { Setup_WIFI_Creds_From_Webpage(); });
    EXPECT_EQ(wifi.break_command, 1);
    EXPECT_EQ(wifi.wifi_connection_status, c.status);
    EXPECT_EQ(bench.lcd(2).substr(0, 12), "  Aborted...");
    EXPECT_FALSE(m.server_listening());
    EXPECT_EQ(bench.lines_starting("AT+CIPSERVER"), c.server_lines);
  }
}

}  // namespace
