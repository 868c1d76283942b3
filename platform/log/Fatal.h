#pragma once
// Stops the process, in one of two ways. `fatalError`, on a state a correct program never reaches
// (a missing delegate at start, a queue rule broken): logs, writes "<source>: <message>" to stderr,
// aborts. `startFailure`, on a start-up failure the user can cause and mend (a bundle folder that
// is not there, a configuration that does not decode): the same line, then exit status 1.

#include <string_view>

namespace kestrom::log {

[[noreturn]] void fatalError(std::string_view source, std::string_view message);

/// Ends the program with status 1 after its line. It runs the exit handlers: main thread, before
/// the program has started threads of its own.
[[noreturn]] void startFailure(std::string_view source, std::string_view message);

}  // namespace kestrom::log
