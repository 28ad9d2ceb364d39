#pragma once

namespace velmora {

// Lets screen readers announce the application and its window as "Велмора", and the window
// as a window (a plain top-level widget would be a "filler"); keeps the clear text of masked
// edits off the accessibility bus. Call once the application object exists.
void installAccessibility();

// The second half of installAccessibility: what a masked edit announces of a change carries
// one mask character per character, never the text. Events go on to the handler that was
// installed before (the platform's bridge when there was none).
void installSecretMasking();

}  // namespace velmora
