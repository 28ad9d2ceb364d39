#include "uThreads.h"

#include "LocalModuleApi.h"

namespace velmora {

TThreadGetStatusLM* GetStatusThread = nullptr;

void TThreadPause::Execute() { Sleep(100); }

TThreadGetStatusLM::TThreadGetStatusLM(std::shared_ptr<HttpClient> client, Publish publish)
    : client_(std::move(client)), publish_(std::move(publish)) {}

void TThreadGetStatusLM::Execute() {
    v_CodeAnswer = 0;
    // Outside the catch-all: a failure here ends the body without publishing anything.
    client_->prepareRequest();
    try {
        const HttpResponse response = sendStatusRequest(*client_, v_HostLM);
        v_Description = decodeInDeclaredCharset(response);
        v_CodeAnswer = response.statusCode;
    } catch (...) {
        // The probe shows nothing: any failure is just "no answer".
        v_Description.clear();
        v_CodeAnswer = 1;
    }
    Synchronize([this] { PublishAnswer(); });
}

// Runs on the UI thread: the worker's outcome goes to the window in one step.
void TThreadGetStatusLM::PublishAnswer() { publish_(v_CodeAnswer, v_Description); }

}  // namespace velmora
