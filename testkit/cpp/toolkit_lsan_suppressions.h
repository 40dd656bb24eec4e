#pragma once
// Test binaries of the window and the desktop services include this once.
// The toolkit keeps its type system, fonts and display connection for the
// process's life; under the leak checker those are not this code's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libayatana\n"
         "leak:libdbusmenu\n"
         "leak:libnotify.so\n"
         "leak:libgdk_pixbuf\n"
         "leak:libatk\n"
         "leak:libharfbuzz\n"
         "leak:libsoup-3.0.so\n";
}
