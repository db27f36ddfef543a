/*
 * Formats a level, a message and key=value pairs as one text line and writes it to the logger's
 * stream. Records below the logger's minimum are dropped before the time is read or text is built.
 * The finished line, newline included, goes out under one mutex shared by all Logger objects, so
 * records from several threads or loggers on one stream don't mix.
 */
#include "platform/log.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "platform/error.h"

namespace ozt::log {

namespace {

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  // Reading bytes as unsigned keeps UTF-8 text unquoted: 0xC3 compares as 195, whereas as a signed
  // char it would be negative and pass the test for control characters.
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
  }
  return false;
}

std::string now() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view message,
                         const std::vector<Attr>& attrs) {
  std::string line = fmt::format("{} {} {}", time, levelWord(level), message);
  for (const auto& [key, value] : attrs) {
    line += ' ';
    line += key;
    line += '=';
    line += needsQuoting(value) ? Quote(value) : value;
  }
  return line;
}

void Logger::Log(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(now(), level, message, attrs);
  line += '\n';
  std::lock_guard lock(outputMutex());
  *out_ << line << std::flush;
}

namespace {
Logger& defaultSlot() {
  static Logger logger(std::cerr);
  return logger;
}
}  // namespace

Logger& Default() { return defaultSlot(); }
void SetDefault(Logger logger) { defaultSlot() = logger; }

}  // namespace ozt::log
