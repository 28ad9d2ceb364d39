#pragma once

#include <functional>

namespace velmora {

// Tells the window that a request blocks it, from construction to destruction, on every
// way out of the request. An empty function shows nothing.
class BusyScope {
  public:
    explicit BusyScope(const std::function<void(bool busy)>& show) : show_(show) {
        if (show_) show_(true);
    }
    ~BusyScope() {
        if (show_) show_(false);
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

  private:
    const std::function<void(bool)>& show_;
};

}  // namespace velmora
