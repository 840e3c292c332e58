/*
 * Serialises a JSON value to one-line text.
 */
#include "app/PageMessage.h"

namespace mivo {

std::string PageJsonText(const nlohmann::json& value) {
  // The default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mivo
