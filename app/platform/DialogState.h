#pragma once

namespace velmora {

// What Qt's file dialogs leave of themselves in the user's settings. On Windows, merely
// reading Qt's dialog settings (QSettings of "QtProject" in the registry) creates the empty
// key HKCU\Software\QtProject\OrganizationDefaults; the program keeps no state between runs,
// so a key that was not there before the run and is still empty goes again at the end.
// Elsewhere reading writes nothing and both do nothing.
class DialogState {
  public:
    DialogState();
    ~DialogState();
    DialogState(const DialogState&) = delete;
    DialogState& operator=(const DialogState&) = delete;

  private:
    bool existedBefore_ = true;
};

}  // namespace velmora
