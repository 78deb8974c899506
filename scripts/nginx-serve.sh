# Sourced by the nginx end-to-end test and the benchmarks: starts nginx in the foreground on a
# free loopback port with a configuration of its own, all its files in one folder.
#
#   start_nginx FOLDER SERVER_LINES [HTTP_LINES]
#
# SERVER_LINES go into the one server block (after its listen line), HTTP_LINES before it. Sets
# nginx_pid and nginx_port, and returns once nginx answers; the caller stops it (stop_nginx).
start_nginx() {
  local folder=$1 server=$2 http=${3:-}
  local bin
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$folder"
  cat >"$folder/nginx.conf" <<CONF
worker_processes 2;
error_log $folder/error.log;
pid $folder/nginx.pid;
events { worker_connections 256; }
http {
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  access_log off;
  client_body_temp_path $folder/body;
  proxy_temp_path $folder/proxy;
  fastcgi_temp_path $folder/fastcgi;
  uwsgi_temp_path $folder/uwsgi;
  scgi_temp_path $folder/scgi;
$http
  server {
    listen 127.0.0.1:$nginx_port;
$server
  }
}
CONF
  "$bin" -p "$folder" -c "$folder/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.05
  done
  echo "nginx did not start; its log:" >&2
  cat "$folder/error.log" >&2
  return 1
}

# Stops the nginx that start_nginx started, if any, and clears nginx_pid.
stop_nginx() {
  if [ -n "${nginx_pid:-}" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
