#pragma once

#include "TThread.h"

namespace velmora {

// Sleeps 100 ms so that the Status command's message loop can paint the cleared report.
class TThreadPause : public TThread {
    Q_OBJECT
protected:
    void Execute() override;
};

// The running pause worker; set by the Status command, cleared by ThreadPauseEnd.
extern TThreadPause* PauseThread;

}  // namespace velmora
