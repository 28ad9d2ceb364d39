#pragma once

#include <QString>
#include <memory>

#include "HttpClient.h"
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

// The start-up status probe: asks the host for its status on a thread of its own and hands
// the outcome to the UI thread. The outcome lands in the window module's Answer, which the
// creator names through answerCode and answerDescription (this module does not see the
// window's). The client is shared so that it outlives the window if the worker does.
class TThreadGetStatusLM : public TThread {
    Q_OBJECT
  public:
    TThreadGetStatusLM(std::shared_ptr<HttpClient> client, qint32& answerCode,
                       QString& answerDescription);

    QString v_HostLM;

  protected:
    void Execute() override;

  private:
    void PublishAnswer();

    std::shared_ptr<HttpClient> client_;
    qint32& answerCode_;
    QString& answerDescription_;
    qint32 v_CodeAnswer = 0;
    QString v_Description;
};

// The running probe worker; set when it is created, cleared by ThreadGetStatusLMEnd.
extern TThreadGetStatusLM* GetStatusThread;

}  // namespace velmora
