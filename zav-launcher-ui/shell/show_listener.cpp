/*
 * Accepts connections on a listening socket through the GLib main context and runs a callback when
 * a client sends exactly "show\n". Every accepted connection gets its own heap-allocated Request,
 * which goes round read_more and on_read until a newline arrives, the buffer fills or reading
 * ends. Then finish closes the connection and frees the Request.
 */
#include "zav-launcher-ui/shell/show_listener.h"

#include <gio/gio.h>

#include <string>

namespace zav_launcher_ui {

namespace {

constexpr gsize kRequestCap = 64;

struct Request {
  GSocketConnection* connection;
  std::function<void()>* on_show;
  char buffer[kRequestCap];
  gsize filled = 0;
};

void read_more(Request* request);

void finish(Request* request) {
  g_io_stream_close(G_IO_STREAM(request->connection), nullptr, nullptr);
  g_object_unref(request->connection);
  const std::unique_ptr<Request> owned(request);
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<Request*>(data);
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // Zero means the client closed its end and a negative count means an error, so "show" without
  // its newline ends here and never shows.
  if (got <= 0) return finish(request);
  request->filled += static_cast<gsize>(got);
  const std::string_view text(request->buffer, request->filled);
  // A full buffer ends the reading too, so a client that sends 64 bytes without a newline is
  // dropped, and the next read always has room left.
  if (text.find('\n') == std::string_view::npos && request->filled < kRequestCap) {
    return read_more(request);
  }
  if (text == "show\n" && *request->on_show) (*request->on_show)();
  finish(request);
}

void read_more(Request* request) {
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(request->connection));
  g_input_stream_read_async(in, request->buffer + request->filled, kRequestCap - request->filled,
                            G_PRIORITY_DEFAULT, nullptr, &on_read, request);
}

}  // namespace

struct ShowListener::Impl {
  GSocketService* service = nullptr;
  std::function<void()> on_show;

  ~Impl() {
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
    }
  }

  static gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*,
                           gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    auto request = std::make_unique<Request>();
    // The signal only lends the connection, so the request takes its own reference, which finish
    // drops.
    request->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    request->on_show = &self.on_show;
    read_more(request.release());
    return TRUE;
  }
};

std::unique_ptr<ShowListener> ShowListener::watch(int listening_fd, std::function<void()> on_show) {
  auto impl = std::make_unique<Impl>();
  impl->on_show = std::move(on_show);
  GSocket* socket = g_socket_new_from_fd(listening_fd, nullptr);
  if (!socket) return nullptr;
  impl->service = g_socket_service_new();
  const bool added =
      g_socket_listener_add_socket(G_SOCKET_LISTENER(impl->service), socket, nullptr, nullptr);
  g_object_unref(socket);
  if (!added) return nullptr;
  // The handler gets the address of the Impl, which stays the same when the unique_ptr moves into
  // the ShowListener.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(&Impl::incoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<ShowListener>(new ShowListener(std::move(impl)));
}

ShowListener::ShowListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShowListener::~ShowListener() = default;

}  // namespace zav_launcher_ui
