#include "app/PageMessage.h"

#include <cstdio>
#include <utility>

namespace mivo {

namespace {

PageMessageHandler& Handler() {
  static PageMessageHandler handler;
  return handler;
}

}  // namespace

bool GetMessageNumber(const nlohmann::json& message, const char* name, double& out) {
  if (!message.is_object()) return false;
  const auto it = message.find(name);
  if (it == message.end() || !it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::string GetMessageString(const nlohmann::json& message, const char* name) {
  if (!message.is_object()) return {};
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string PageJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SetPageMessageHandler(PageMessageHandler handler) { Handler() = std::move(handler); }

void HandlePageMessage(const std::string& json) {
  if (Handler()) {
    Handler()(json);
    return;
  }
  // Until the page bridge is wired in: parse and trace, nothing more.
  const nlohmann::json msg = nlohmann::json::parse(json, nullptr, false);
  if (msg.is_discarded()) {
    std::fprintf(stderr, "[JS→C] 消息处理异常: parse error\n");
    return;
  }
  std::fprintf(stderr, "[JS→C] %s\n", GetMessageString(msg, "action").c_str());
}

}  // namespace mivo
