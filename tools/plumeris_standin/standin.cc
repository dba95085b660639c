// Placeholder so the library links while the service behind it is written.
#include "standin.h"

#include "standin_data.h"

namespace tarnwick::standin {

struct PlumerisStandIn::Impl {
  Options options;
  Data data;
};

std::string Seen::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

PlumerisStandIn::PlumerisStandIn(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
PlumerisStandIn::~PlumerisStandIn() = default;
std::string PlumerisStandIn::address() const { return "http://127.0.0.1:" + std::to_string(port()); }
int PlumerisStandIn::port() const { return impl_->options.port; }
std::string PlumerisStandIn::demo_email() const { return impl_->options.demo_email; }
std::string PlumerisStandIn::demo_password() const { return impl_->options.demo_password; }
void PlumerisStandIn::script(std::string, std::string, Scripted, int) {}
std::vector<Seen> PlumerisStandIn::seen() const { return {}; }
void PlumerisStandIn::clear_seen() {}
void PlumerisStandIn::edit(const std::function<void(Data&)>& change) { change(impl_->data); }
bool PlumerisStandIn::approve(std::string_view) { return false; }
bool PlumerisStandIn::expire(std::string_view) { return false; }
bool PlumerisStandIn::cancel(std::string_view) { return false; }

}  // namespace tarnwick::standin
