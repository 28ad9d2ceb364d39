#include "uThreads.h"

#include "LocalModuleApi.h"

namespace velmora {

TThreadPause* PauseThread = nullptr;
TThreadGetStatusLM* GetStatusThread = nullptr;

void TThreadPause::Execute() { msleep(100); }

TThreadGetStatusLM::TThreadGetStatusLM(std::shared_ptr<HttpClient> client, qint32& answerCode,
                                       QString& answerDescription)
    : client_(std::move(client)), answerCode_(answerCode), answerDescription_(answerDescription) {}

void TThreadGetStatusLM::Execute() {
    v_CodeAnswer = 0;
    // Outside the catch-all: a failure here ends the body without publishing anything.
    client_->prepareRequest();
    try {
        const HttpResponse response = sendStatusRequest(*client_, v_HostLM);
        v_Description = answerOwnText(response);
        v_CodeAnswer = response.statusCode;
    } catch (...) {
        // The probe shows nothing: any failure is just "no answer".
        v_Description.clear();
        v_CodeAnswer = 1;
    }
    Synchronize([this] { PublishAnswer(); });
}

void TThreadGetStatusLM::PublishAnswer() {
    answerCode_ = v_CodeAnswer;
    answerDescription_ = v_Description;
}

}  // namespace velmora
