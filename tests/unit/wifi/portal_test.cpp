// The credential portal against the module model, with a scripted browser:
// the page, the form decoded into the record, hostile bodies refused with a
// page that says why, the key, and the join that follows.
#include <functional>
#include <string>
#include <vector>

#include "devices/supply/supply.h"
#include "wifi_bench.h"

using wifi_test::WifiBench;

namespace {

std::string post(const std::string& body, const std::string& path = "/submit-login") {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 192.168.4.1:5000\r\nConnection: keep-alive\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}
const std::string kGet = "GET / HTTP/1.1\r\nHost: 192.168.4.1:5000\r\nConnection: keep-alive\r\n\r\n";

// A browser on the access point: joins, loads the page, then sends each
// request in turn on a fresh connection (a request given as several parts
// goes out as that many TCP segments), keeping what each got back.
struct Browser {
  using Parts = std::vector<std::string>;
  // `together`: requests sent at once on links of their own after the page.
  Browser(WifiBench& bench, std::vector<Parts> requests, std::vector<std::string> together = {})
      : bench_(bench), requests_(std::move(requests)), together_(std::move(together)) {
    tick();
  }

  std::string page;
  std::vector<std::string> answers;

 private:
  void tick() {
    auto& m = bench_.module();
    if (state_ == 0 && m.access_point_up()) {
      // A person takes a while to pick the network on a phone.
      bench_.board.mcu().sched.after(8 * sim::kSec, [&m] { m.station_joins(); });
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
      bench_.board.mcu().sched.after(i * 20 * sim::kMs, [&m, link = link_, part = parts[i]] { m.client_sends(link, part); });
    }
  }

  WifiBench& bench_;
  std::vector<Parts> requests_;
  std::vector<std::string> together_;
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
  EXPECT_EQ(browser.answers[0], std::string(webpage)) << "the same page answers the form";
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
  EXPECT_EQ(m.sent_to(1), std::string(webpage)) << "the form on the second link gets the page";
  EXPECT_EQ(field(wifi.SSID, wifi.SSID_Length), "My Net");
  EXPECT_EQ(wifi.wifi_connection_status, 10);
  EXPECT_FALSE(m.server_listening());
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
