// The libraries' file and program-start spellings, by family: planted in a
// copy of every top folder, the line after each "found below" must be named
// there (and nothing in the platform layer's copy).
void planted_spellings(GAppInfo* app, GFile* file, CURL* curl, SSL* ssl, SSL_CTX* context) {
  // found below
  g_app_info_launch_uris_async(app, nullptr, nullptr, nullptr, nullptr, nullptr);
  // found below
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  // found below
  g_desktop_app_info_launch_uris_as_manager(desktop, nullptr, nullptr, flags, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
  // found below
  gtk_show_uri_on_window(window, uri, time, nullptr);
  // found below
  char* made = g_mkdtemp(pattern);
  // found below
  char* made_full = g_mkdtemp_full(pattern, 0700);
  // found below
  auto* subprocess = g_initable_new(G_TYPE_SUBPROCESS, nullptr, nullptr, "argv", argv, nullptr);
  // found below
  GFile* built = g_file_new_build_filename(folder, "a", nullptr);
  // found below
  GFile* from_vfs = g_vfs_get_file_for_path(g_vfs_get_default(), name);
  // found below
  g_file_replace_contents(file, bytes, size, nullptr, FALSE, flags, nullptr, nullptr, nullptr);
  // found below
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(name, nullptr);
  // found below
  gdk_pixbuf_save(pixbuf, name, "png", nullptr, nullptr);
  // found below
  GtkWidget* image = gtk_image_new_from_file(name);
  // found below
  auto* reached = reinterpret_cast<int (*)(const char*, int)>(dlsym(RTLD_DEFAULT, "open"));
  // found below
  BIO_read_filename(bio, name);
  // found below
  BIO_write_filename(bio, name);
  // found below
  SSL_CTX_set_default_verify_paths(context);
  // found below
  X509_LOOKUP_load_file(lookup, name, X509_FILETYPE_PEM);
  // found below
  SSL_use_certificate_file(ssl, name, SSL_FILETYPE_PEM);
  // found below
  curl_easy_setopt(curl, CURLOPT_NETRC, CURL_NETRC_REQUIRED);
  // found below
  curl_easy_setopt(curl, CURLOPT_CAINFO, name);
  // found below
  curl_easy_setopt(curl, CURLOPT_SSLCERT, name);
  // found below
  curl_easy_setopt(curl, CURLOPT_SSLKEY, name);
  // found below
  curl_easy_setopt(curl, static_cast<CURLoption>(10082), name);
  // found below
  curl_easy_setopt(curl, 10031, name);
  // found below
  posix_spawn_file_actions_addopen(&actions, 1, name, O_WRONLY, 0);
  // Look-alikes: no file by its name.
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
  const char* system_file = X509_get_default_cert_file();
  BIO* memory = BIO_new_mem_buf(bytes, size);
  gtk_file_chooser_get_filename(chooser);
  gdk_pixbuf_loader_write(loader, bytes, size, nullptr);
}
