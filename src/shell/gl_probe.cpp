/*
 * Decides from EGL's device list whether any real GPU is present. Each step that cannot get an
 * answer returns true, so false needs a list in which every device returned is marked as software.
 */
#include "shell/gl_probe.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstring>

namespace shell {
namespace {

// Matches whole space-separated names only: "EGL_EXT_device" is not found in
// "EGL_EXT_device_enumeration", since '_' follows the match. A null list, which EGL returns when a
// query fails, counts as lacking the extension.
bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

}  // namespace

bool gpu_renders() {
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return true;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return true;
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (!query_devices(16, devices, &count) || count <= 0) return true;
  // Mesa lists its software rasteriser as a device of its own, marked by this extension.
  for (EGLint i = 0; i < count; ++i)
    if (!has_extension(query_string(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) return true;
  return false;
}

}  // namespace shell
