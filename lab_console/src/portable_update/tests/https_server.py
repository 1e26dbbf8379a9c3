# Test-only HTTPS file server on 127.0.0.1: serves <root>/<path>; a file
# "<path>.status" holding a number answers with that status instead, a file
# "<path>.redirect" holding a URL answers 302 to it. The same files are also
# served over plain HTTP on a second port. Prints "<https port> <http port>",
# then serves until its stdin closes. A fourth argument names a file that gets
# one line per request received.
import http.server, os, ssl, sys, threading

cert, key, root = sys.argv[1], sys.argv[2], sys.argv[3]
request_log = sys.argv[4] if len(sys.argv) > 4 else None

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if request_log:
            with open(request_log, 'a') as f:
                f.write(self.path + '\n')
        path = os.path.join(root, self.path.split('?')[0].lstrip('/'))
        if os.path.isfile(path + '.redirect'):
            self.send_response(302)
            self.send_header('Location', open(path + '.redirect').read().strip())
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if os.path.isfile(path + '.status'):
            status = int(open(path + '.status').read())
            self.send_response(status, 'Whatever')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading on purpose

server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
plain = Server(('127.0.0.1', 0), Handler)
for s in (server, plain):
    threading.Thread(target=s.serve_forever, daemon=True).start()
print(server.server_address[1], plain.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
plain.shutdown()
