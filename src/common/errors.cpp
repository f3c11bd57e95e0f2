/*
 * Builds the answer texts for a command that is unknown or has thrown, telling the cases apart by
 * the exception's type.
 */
#include "common/errors.hpp"

#include <fmt/core.h>

namespace tw {

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string failure_text(std::string_view command, std::string_view call) {
  if (call.empty()) call = command;
  try {
    // Rethrown so the handlers below can sort it; std::exception must stay after the types derived
    // from it, or it would take theirs.
    throw;
  } catch (const ArgError& e) {
    return fmt::format("invalid args `{}` for command `{}`: {}", e.key(), command, e.what());
  } catch (const CommandError& e) {
    return e.what();
  } catch (const StateNotManaged& e) {
    return e.what();
  } catch (const std::exception& e) {
    return fmt::format("Interner Fehler im Befehl {}: {}", call, e.what());
  } catch (...) {
    return fmt::format("Interner Fehler im Befehl {}: unbekannte Ausnahme", call);
  }
}

}  // namespace tw
