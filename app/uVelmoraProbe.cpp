// The start-up status probe's side of the window.
#include "uVelmora.h"

void TfmVelmora::startStatusProbe() {
    // Built by the start-up probe's issue.
}

void TfmVelmora::ThreadGetStatusLMEnd() {}

void TfmVelmora::WMStatusAnswer(const WMStatusAnswerEvent&) {}
