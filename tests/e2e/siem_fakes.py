"""Stand-ins for a Splunk HTTP Event Collector and an Elasticsearch cluster:
small HTTP/1.1 servers on a free loopback port that answer the requests the
program makes as those services document them, check the credentials,
record every request, and count the TCP connections they accepted (so a test
or a benchmark can see whether connections are kept alive)."""

import http.server
import json
import threading


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, fake):
        self.fake = fake
        super().__init__(("127.0.0.1", 0), _Handler)

    def process_request(self, request, client_address):
        with self.fake.lock:
            self.fake.connections += 1
        super().process_request(request, client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the real services
    # The status line and headers go out in one write and the body in
    # another; with Nagle's algorithm on, the body would wait for the
    # client's delayed acknowledgement, 40 ms per request on Linux.
    disable_nagle_algorithm = True

    def log_message(self, *args):  # quiet
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fake = self.server.fake
        req = Recorded(self.command, self.path, dict(self.headers.items()), body)
        with fake.lock:
            if fake.record:
                fake.requests.append(req)
        status, answer = fake.answer(req)
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = _serve


class _Fake:
    def __init__(self, record=True):
        self.lock = threading.Lock()
        self.requests = []
        self.connections = 0
        self.record = record
        self._srv = _Server(self)
        self.port = self._srv.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._srv.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._srv.shutdown()
        self._srv.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def recorded(self):
        with self.lock:
            return list(self.requests)


class FakeHEC(_Fake):
    """A collector that takes events sent with "Authorization: Splunk <token>"."""

    def __init__(self, token, record=True):
        self.token = token
        self.events = 0
        super().__init__(record)

    def answer(self, req):
        if req.path != "/services/collector/event" or req.method != "POST":
            return 404, {"text": "The requested URL was not found on this server.", "code": 404}
        if req.headers.get("Authorization") != f"Splunk {self.token}":
            return 403, {"text": "Invalid token", "code": 4}
        try:
            doc = json.loads(req.body)
            assert isinstance(doc.get("event"), str)
        except (ValueError, AssertionError):
            return 400, {"text": "Invalid data format", "code": 6}
        with self.lock:
            self.events += 1
        return 200, {"text": "Success", "code": 0}

    def event_texts(self):
        return [json.loads(r.body)["event"] for r in self.recorded()
                if r.path == "/services/collector/event"]


class FakeElastic(_Fake):
    """A cluster that takes the ingest pipeline, the index template and bulk
    requests sent with "Authorization: ApiKey <key>"."""

    def __init__(self, api_key, record=True):
        self.api_key = api_key
        self.documents = 0
        self.pipelines = []
        self.templates = []
        super().__init__(record)

    def answer(self, req):
        if req.headers.get("Authorization") != f"ApiKey {self.api_key}":
            return 401, {"error": {"type": "security_exception", "reason": "unable to authenticate"},
                         "status": 401}
        if req.method == "PUT" and req.path == "/_ingest/pipeline/quillmarsh-ecs":
            with self.lock:
                self.pipelines.append(json.loads(req.body))
            return 200, {"acknowledged": True}
        if req.method == "PUT" and req.path == "/_index_template/quillmarsh-ecs":
            with self.lock:
                self.templates.append(json.loads(req.body))
            return 200, {"acknowledged": True}
        if req.method == "POST" and req.path == "/_bulk":
            lines = req.body.decode().split("\n")
            if lines and lines[-1] == "":
                lines.pop()
            items = []
            for action, doc in zip(lines[0::2], lines[1::2]):
                index = json.loads(action)["index"]["_index"]
                json.loads(doc)
                items.append({"index": {"_index": index, "status": 201, "result": "created"}})
            with self.lock:
                self.documents += len(items)
            return 200, {"took": 1, "errors": False, "items": items}
        if req.method == "GET" and req.path == "/":
            return 200, {"name": "fake", "cluster_name": "fake", "version": {"number": "8.13.0"},
                         "tagline": "You Know, for Search"}
        return 404, {"error": "no handler found", "status": 404}

    def bulk_documents(self):
        docs = []
        for r in self.recorded():
            if r.path == "/_bulk":
                lines = r.body.decode().split("\n")
                docs += [json.loads(d) for d in lines[1::2] if d]
        return docs
