// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <string>

#include "platform/ShownTitle.h"

namespace velmora {

// The caption of a window is its window text; an empty one leaves the title bar blank.
void showTitleAsGiven(QWidget* window, const QString& title) {
    if (!window->windowHandle()) return;
    const std::wstring text = title.toStdWString();
    SetWindowTextW(reinterpret_cast<HWND>(window->winId()), text.c_str());
}

}  // namespace velmora
