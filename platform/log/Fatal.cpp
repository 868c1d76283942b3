/*
 * Both ways out share report, which writes the message to the log and to stderr; fatalError then
 * aborts, and startFailure exits with status 1.
 */
#include "platform/log/Fatal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log/Log.h"

namespace kestrom::log {

namespace {

// The message goes in as the argument of "%s", so a percent sign in it is never read as a
// directive; stderr is flushed because abort does not flush stdio streams.
void report(Level level, std::string_view source, std::string_view message) {
  Logger(std::string(source), "General").write(level, Logger::format("%s", std::string(message)));
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(source.size()), source.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace

void fatalError(std::string_view source, std::string_view message) {
  report(Level::fault, source, message);
  std::abort();
}

void startFailure(std::string_view source, std::string_view message) {
  report(Level::error, source, message);
  std::exit(1);
}

}  // namespace kestrom::log
