# Sourced by the benchmarks that serve files through a local nginx.
#
# apt_install PKG...: installs the Debian packages (through sudo when not
# root); when that fails, updates the package lists and tries once more.
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@" >/dev/null ||
    { $sudo apt-get update >/dev/null &&
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@" >/dev/null; }
}

# nginx_install [PKG...]: installs nginx-light when the machine has no nginx,
# together with the packages given (one apt run; none when nothing is
# missing), and sets NGINX to the program.
nginx_install() {
  local need=("$@")
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  [ "${#need[@]}" -eq 0 ] || apt_install "${need[@]}"
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

# nginx_cert DIR: a self-signed certificate for 127.0.0.1, valid for a day,
# in DIR/cert.pem with its key in DIR/key.pem.
nginx_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$1/key.pem" -out "$1/cert.pem" >/dev/null 2>&1
}

# nginx_start DIR LISTEN ROOT SERVER_LINES: writes DIR/nginx.conf (see
# nginx_conf) and starts nginx on it in the background ($! is its pid).
nginx_start() {
  nginx_conf "$@" >"$1/nginx.conf"
  "$NGINX" -p "$1" -c "$1/nginx.conf" &
}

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
