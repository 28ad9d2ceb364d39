#pragma once

#include <QString>
#include <functional>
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

// The start-up status probe: asks the host for its status on a thread of its own and hands
// the outcome (the status code, or 1 for no answer, and the body's text) to the UI thread,
// where `publish` stores it in the window module's Answer. The client is shared so that it
// outlives the window if the worker does.
class TThreadGetStatusLM : public TThread {
    Q_OBJECT
  public:
    using Publish = std::function<void(qint32 code, const QString& description)>;
    TThreadGetStatusLM(std::shared_ptr<HttpClient> client, Publish publish);

    QString v_HostLM;

  protected:
    void Execute() override;

  private:
    void PublishAnswer();

    std::shared_ptr<HttpClient> client_;
    Publish publish_;
    qint32 v_CodeAnswer = 0;
    QString v_Description;
};

// The running probe worker; set when it is created, cleared by ThreadGetStatusLMEnd.
extern TThreadGetStatusLM* GetStatusThread;

}  // namespace velmora
