#pragma once

namespace velmora {

// Lets screen readers announce the application and its window as "Велмора", and the window
// as a window (a plain top-level widget would be a "filler"). Call once the application
// object exists.
void installAccessibility();

}  // namespace velmora
