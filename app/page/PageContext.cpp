#include "app/page/PageContext.h"

namespace mivo::page {

bool PageServices::HandleQslAction(const std::string& action, const nlohmann::json& /*message*/) {
  return action.starts_with("qsl_");
}

PageServices* PageServices::Stubs() {
  static PageServices stubs;
  return &stubs;
}

}  // namespace mivo::page
