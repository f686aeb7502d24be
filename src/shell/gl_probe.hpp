#pragma once

namespace shell {

// Whether a GPU can draw the web view. Without one (a virtual machine, a remote X server, Xvfb),
// WebKit's compositing runs on Mesa's software OpenGL, where every painted frame costs tens of
// milliseconds of CPU across several threads; painting without compositing costs about half.
// Asks EGL for its devices, which takes a few milliseconds and loads no driver. When the question
// cannot be asked (no device enumeration), a GPU is assumed: compositing stays on as before.
bool gpu_renders();

}  // namespace shell
