#pragma once

namespace velmora {

// The name of the mark that a running Велмора or velmora-cli holds for as long as it runs, so
// that the installer can refuse to replace files in use. In the Global namespace: the setup
// may run elevated in another session (a deployment tool's service in session 0) than the
// user's program, and a per-session (Local) name would not be seen there. The installer
// (share/windows/velmora.nsi.in) spells the same name.
inline constexpr wchar_t kRunningMarkName[] =
    L"Global\\Velmora-Running-5E0C7D2B-3A41-4F6B-9C8E-71D2A6B0F4E3";

// Takes the mark for the life of the process (Windows: a named mutex, released by the system
// when the process ends, however it ends). Nothing on other systems; a failure is ignored, as
// the program runs without it.
void holdRunningMark();

}  // namespace velmora
