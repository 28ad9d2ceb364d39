#pragma once

#include <QString>

#include "NetworkFailure.h"

namespace velmora {

// The Russian text of a network failure, as every front end shows it: a first line that says
// what happened and what to do next, then "\r\nПодробности: " and the detail where there is
// one. An address in it is kept on one line by word joiners.
QString networkFailureText(const NetworkFailureData& failure);
inline QString networkFailureText(const NetworkFailure& failure) {
    return networkFailureText(failure.data());
}

}  // namespace velmora
