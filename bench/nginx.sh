# Sourced by the benchmarks that serve files through a local nginx.
#
# nginx_conf DIR LISTEN ROOT SERVER_LINES: prints a configuration for one
# nginx process in the foreground that keeps its pid, logs and temporary
# folders in DIR and serves ROOT on LISTEN ("127.0.0.1:PORT [ssl]") with the
# extra server lines (locations, certificates).
nginx_conf() {
  cat <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen $2;
    root $3;
    $4
  }
}
CONF
}
