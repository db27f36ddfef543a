// Starts tests/fakes/fake_api.py on a free port for one test and reads back what it
// received. Header-only so any test folder can use it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.h"

extern char** environ;

namespace ozt::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int peerPort = 0;  // the client's port: equal ports mean a reused connection
  bool limited = false;  // refused by the script's rate limit

  // The first value of a header (case-insensitive); `found` tells absent from empty.
  std::string header(std::string_view name, bool* found = nullptr) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        if (found) *found = true;
        return v;
      }
    }
    if (found) *found = false;
    return {};
  }
  bool hasHeader(std::string_view name) const {
    bool found = false;
    header(name, &found);
    return found;
  }
};

inline std::string decodeBase64(std::string_view in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    size_t pos = chars.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// One running stand-in. The script is the JSON text described in fake_api.py.
class FakeAPI {
 public:
  explicit FakeAPI(const std::string& scriptJSON) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/ozt-fake-api-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::ofstream(dir_ / "script.json") << scriptJSON;
    std::string script = std::string(OZT_SOURCE_DIR) + "/tests/fakes/fake_api.py";
    std::vector<std::string> args = {"python3", script, "--script", (dir_ / "script.json").string(),
                                     "--record", (dir_ / "record.jsonl").string(),
                                     "--port-file", (dir_ / "port").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start python3");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream portFile(dir_ / "port");
      int port = 0;
      if (portFile >> port && port > 0) {
        port_ = port;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("fake API exited before listening");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("fake API did not start in time");
  }

  ~FakeAPI() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeAPI(const FakeAPI&) = delete;
  FakeAPI& operator=(const FakeAPI&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto v = json::Parse(line);
      if (!v) throw std::runtime_error("bad record line: " + line);
      RecordedRequest r;
      r.method = v->find("method")->asString();
      r.path = v->find("path")->asString();
      for (const auto& h : v->find("headers")->asArray()) {
        r.headers.emplace_back(h.asArray()[0].asString(), h.asArray()[1].asString());
      }
      r.body = decodeBase64(v->find("bodyBase64")->asString());
      r.peerPort = static_cast<int>(v->find("peerPort")->asDouble());
      const json::Value* limited = v->find("limited");
      r.limited = limited != nullptr && limited->isBool() && limited->asBool();
      out.push_back(std::move(r));
    }
    return out;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ozt::fakes
