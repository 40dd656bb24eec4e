/*
 * Listens on a Unix socket and turns each line a client sends into a handler call, writing the
 * answer back on the same connection. Accepting a client starts an asynchronous read, whose
 * callback runs the handler and then asks for the next line, so the GLib main context must be
 * running. A shared connection record travels through that loop and is also held by reply
 * callbacks that are still pending.
 */
#include "testkit/window_control/control_server.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <memory>

namespace zav_testkit {

namespace {

struct Connection {
  GSocketConnection* socket;
  GDataInputStream* input;
  ControlHandler* handler;
  // Cleared once the socket reference is given up, so a reply that comes after the client has gone
  // is dropped.
  bool open = true;
};

void read_next(std::shared_ptr<Connection> connection);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the heap copy read_next released, so every return path frees it.
  std::unique_ptr<std::shared_ptr<Connection>> holder(
      static_cast<std::shared_ptr<Connection>*>(data));
  std::shared_ptr<Connection> connection = *holder;
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                         &length, nullptr);
  // Null means end of stream or a read error; both end the connection here.
  if (!line) {
    connection->open = false;
    g_object_unref(connection->input);
    g_io_stream_close(G_IO_STREAM(connection->socket), nullptr, nullptr);
    g_object_unref(connection->socket);
    return;
  }
  const std::string text(line, length);
  g_free(line);
  const auto space = text.find(' ');
  const std::string verb = text.substr(0, space);
  // "open main page" gives verb "open" and argument "main page"; a line without a space is all
  // verb.
  const std::string argument = space == std::string::npos ? "" : text.substr(space + 1);
  (*connection->handler)(verb, argument, [connection](std::string answer) {
    if (!connection->open) return;
    answer += '\n';
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection->socket));
    g_output_stream_write_all(out, answer.data(), answer.size(), nullptr, nullptr, nullptr);
  });
  // Runs without waiting for the reply, so delayed answers can go out in a different order from
  // their commands.
  read_next(connection);
}

void read_next(std::shared_ptr<Connection> connection) {
  auto holder = std::make_unique<std::shared_ptr<Connection>>(connection);
  g_data_input_stream_read_line_async(connection->input, G_PRIORITY_DEFAULT, nullptr, &on_line,
                                      holder.release());
}

}  // namespace

struct ControlServer::Impl {
  GSocketService* service = nullptr;
  ControlHandler handler;
  std::filesystem::path path;

  ~Impl() {
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }

  static gboolean incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    auto connection = std::make_shared<Connection>();
    // The signal lends the connection only for this call; on_line drops this extra reference.
    connection->socket = G_SOCKET_CONNECTION(g_object_ref(socket));
    connection->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
    connection->handler = &self.handler;
    read_next(connection);
    return TRUE;
  }
};

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::listen(
    const std::filesystem::path& socket_path, ControlHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->path = socket_path;
  std::error_code ec;
  // Binding fails when the name already exists, so a leftover socket file goes first.
  std::filesystem::remove(socket_path, ec);
  impl->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  const bool added =
      g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!added) {
    std::string text = error ? error->message : "cannot listen";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Moving the unique_ptr below leaves the Impl at the same address, so this pointer stays good.
  g_signal_connect(impl->service, "incoming", G_CALLBACK(&Impl::incoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ControlServer::~ControlServer() = default;

}  // namespace zav_testkit
