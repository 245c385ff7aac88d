// Stand-ins for a Splunk HTTP Event Collector and an Elasticsearch cluster on
// a free loopback port: they check the credentials, answer as those services
// document, and keep what they were sent.
import http from "node:http";

function serve(answer) {
  const received = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      const rec = { method: req.method, path: req.url, headers: req.headers, body };
      received.push(rec);
      const [status, doc] = answer(rec);
      const data = JSON.stringify(doc);
      res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, received, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

export async function fakeHEC(token) {
  const events = [];
  const fake = await serve((r) => {
    if (r.method !== "POST" || r.path !== "/services/collector/event") return [404, { text: "Not found", code: 404 }];
    if (r.headers.authorization !== `Splunk ${token}`) return [403, { text: "Invalid token", code: 4 }];
    try {
      const doc = JSON.parse(r.body);
      if (typeof doc.event !== "string") throw new Error("event");
      events.push(doc.event);
    } catch {
      return [400, { text: "Invalid data format", code: 6 }];
    }
    return [200, { text: "Success", code: 0 }];
  });
  return { ...fake, events };
}

export async function fakeElastic(apiKey) {
  const documents = [];
  const fake = await serve((r) => {
    if (r.headers.authorization !== `ApiKey ${apiKey}`) {
      return [401, { error: { type: "security_exception", reason: "unable to authenticate" }, status: 401 }];
    }
    if (r.method === "PUT" && (r.path.startsWith("/_ingest/pipeline/") || r.path.startsWith("/_index_template/"))) {
      return [200, { acknowledged: true }];
    }
    if (r.method === "POST" && r.path.startsWith("/_bulk")) {
      const lines = r.body.split("\n").filter((l) => l !== "");
      const items = [];
      for (let i = 0; i + 1 < lines.length; i += 2) {
        const index = JSON.parse(lines[i]).index._index;
        documents.push(JSON.parse(lines[i + 1]));
        items.push({ index: { _index: index, status: 201, result: "created" } });
      }
      return [200, { took: 1, errors: false, items }];
    }
    if (r.method === "GET" && r.path === "/") {
      return [200, { name: "fake", cluster_name: "fake", version: { number: "8.13.0" } }];
    }
    return [404, { error: "no handler found", status: 404 }];
  });
  return { ...fake, documents };
}
