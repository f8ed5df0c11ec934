#include "real_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace broker_test {

namespace {

using Clock = std::chrono::steady_clock;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free loopback port");
  close(fd);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Starts `argv` with stdout and stderr into `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

template <class Pred>
bool wait_for(Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool tools_present() {
  return std::system("command -v mosquitto >/dev/null 2>&1 && command -v mosquitto_sub >/dev/null 2>&1 && "
                     "command -v openssl >/dev/null 2>&1") == 0 ||
         std::system("test -x /usr/sbin/mosquitto && command -v mosquitto_sub >/dev/null 2>&1 && "
                     "command -v openssl >/dev/null 2>&1") == 0;
}

RealBroker::RealBroker() {
  char tmpl[] = "/tmp/board-broker-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("no temporary directory");
  dir_ = tmpl;
  // EC keys: quick to make. Two CAs; "other" signed nothing the broker trusts.
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::string cd = "cd '" + dir_ + "' && ";
  run(cd + "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext");
  for (std::string n : {"good", "other"}) {
    run(cd + "openssl req -x509" + ec + " -keyout " + n + "-ca.key -out " + n + "-ca.pem -days 2 -subj /CN=" + n +
        "-test-ca 2>/dev/null");
    for (std::string who : {"server", "client"}) {
      std::string cn = who == "server" ? "127.0.0.1" : "board";
      run(cd + "openssl req" + ec + " -keyout " + n + "-" + who + ".key -out " + n + "-" + who + ".csr -subj /CN=" +
          cn + " 2>/dev/null && openssl x509 -req -in " + n + "-" + who + ".csr -CA " + n + "-ca.pem -CAkey " + n +
          "-ca.key -CAcreateserial -out " + n + "-" + who + ".pem -days 2" +
          (who == "server" ? " -extfile san.ext" : "") + " 2>/dev/null");
    }
  }
  run(cd + ": > empty.pem");
  tls_port_ = free_port();
  plain_port_ = free_port();
  const char* user = std::getenv("USER");
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "per_listener_settings true\n"
       << "user " << (getuid() == 0 ? "root" : user ? user : "mosquitto") << "\n"
       << "listener " << tls_port_ << " 127.0.0.1\n"
       << "cafile " << file("good-ca.pem") << "\ncertfile " << file("good-server.pem") << "\nkeyfile "
       << file("good-server.key") << "\nrequire_certificate true\nallow_anonymous true\n"
       << "listener " << plain_port_ << " 127.0.0.1\nallow_anonymous true\n"
       << "log_dest stderr\nlog_type all\n";
  conf.close();
  start();
}

RealBroker::~RealBroker() {
  end(sub_);
  end(broker_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RealBroker::start() {
  std::string bin = std::system("command -v mosquitto >/dev/null 2>&1") == 0 ? "mosquitto" : "/usr/sbin/mosquitto";
  broker_ = spawn({bin, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/broker.log");
  if (!wait_for([this] { return port_open(tls_port_) && port_open(plain_port_); }, 10))
    throw std::runtime_error("mosquitto did not start: " + read_file(dir_ + "/broker.log"));
}

void RealBroker::stop() { end(broker_); }

void RealBroker::subscribe() {
  sub_ = spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(plain_port_), "-q", "1", "-t", "veltor/#",
                "-i", "telemetry-check", "-F", "%j"},
               dir_ + "/sub.jsonl");
  if (!log_shows("as telemetry-check")) throw std::runtime_error("mosquitto_sub did not connect");
  if (!log_shows("SUBSCRIBE from telemetry-check")) throw std::runtime_error("mosquitto_sub did not subscribe");
}

std::vector<nlohmann::json> RealBroker::received(size_t count, double seconds) {
  std::vector<nlohmann::json> out;
  wait_for(
      [&] {
        out.clear();
        std::istringstream lines(read_file(dir_ + "/sub.jsonl"));
        for (std::string line; std::getline(lines, line);)
          if (!line.empty() && line.front() == '{') out.push_back(nlohmann::json::parse(line, nullptr, false));
        return out.size() >= count;
      },
      seconds);
  return out;
}

bool RealBroker::log_shows(const std::string& text, size_t times, double seconds) {
  return wait_for(
      [&] {
        std::string log = read_file(dir_ + "/broker.log");
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n >= times;
      },
      seconds);
}

}  // namespace broker_test
