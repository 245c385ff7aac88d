"""The Splunk and Elasticsearch destinations through the real binary in its
browser mode: settings stored over the API, connection tests, a capture of
lines sent by `logger` pushed to both, and parser-lab results pushed too, all
to fake services on loopback ports started here. The secrets must never
appear in an answer or in the program's log."""

import subprocess
import unittest

from api_harness import ApiTest
from harness import free_port, wait_for
from siem_fakes import FakeElastic, FakeHEC

TOKEN = "e2e-hec-token-5b1d9c"
API_KEY = "ZTJlLWFwaS1rZXktN2Y0YQ=="


def send_logger(port, user):
    subprocess.run(["logger", "--tcp", "-n", "127.0.0.1", "-P", str(port), "--rfc3164",
                    "-t", "sshd", f"Failed password for {user} from 203.0.113.5 port 22 ssh2"],
                   check=True, timeout=10)


class SiemTest(ApiTest):
    def setUp(self):
        super().setUp()
        self.hec = FakeHEC(TOKEN)
        self.es = FakeElastic(API_KEY)
        self.addCleanup(self.hec.close)
        self.addCleanup(self.es.close)
        self.answers = []

    def call(self, *args, **kwargs):
        reply = super().call(*args, **kwargs)
        self.answers.append(reply.body)
        return reply

    def assert_no_secret(self):
        for text in self.answers + [self.srv.log().encode()]:
            self.assertNotIn(TOKEN.encode(), text)
            self.assertNotIn(API_KEY.encode(), text)

    def put_settings(self, token=TOKEN, api_key=API_KEY):
        body = {"splunk": {"enabled": True, "url": self.hec.url + "/", "token": token,
                           "index": "security", "sourcetype": ""},
                "elastic": {"enabled": True, "url": self.es.url, "api_key": api_key,
                            "index": "logs-e2e"}}
        r = self.call("PUT", "/api/v1/siem/settings", body)
        self.assertEqual(r.status, 200, r)
        return r.json()

    def test_capture_and_lab_results_reach_both_destinations(self):
        self.start_ui()
        shown = self.put_settings()
        self.assertEqual(shown["splunk"]["token"], "***")
        self.assertEqual(shown["elastic"]["api_key"], "***")
        self.assertEqual(shown["splunk"]["sourcetype"], "quillmarsh:leef")
        # Sent back as shown, the masked secrets stay what they were.
        r = self.call("PUT", "/api/v1/siem/settings", shown)
        self.assertEqual(r.json(), shown)

        for dest in ("splunk", "elastic"):
            r = self.call("POST", f"/api/v1/siem/test/{dest}")
            self.assertEqual((r.status, r.json()), (200, {"status": "ok"}), r)
        self.assertEqual(self.hec.event_texts(),
                         ["LEEF:2.0|QuillMarsh|Test|1.0|ping|name=connection test"])
        # The first use of the cluster installed the pipeline and a template
        # for the configured index.
        self.assertEqual(len(self.es.pipelines), 1)
        self.assertEqual([t["index_patterns"] for t in self.es.templates], [["logs-e2e*"]])

        port = free_port()
        addr = f"127.0.0.1:{port}"
        r = self.call("POST", "/api/v1/listener/start", {"udp": addr, "tcp": addr})
        self.assertEqual(r.status, 200, r)
        users = ["alice", "bob", "carol"]
        for user in users:
            send_logger(port, user)
        wait_for(lambda: self.call("GET", "/api/v1/capture/events").json()["stats"]["count"] == 3,
                 what="three captured events")
        both = {"targets": ["splunk", "elastic"]}
        self.assert_json_error(self.call("POST", "/api/v1/capture/push", both), 409,
                               "stop listener before push")
        self.assertEqual(self.call("POST", "/api/v1/listener/stop").status, 200)

        r = self.call("POST", "/api/v1/capture/push", both, timeout=60)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"splunk": {"sent": 3, "failed": 0},
                                    "elastic": {"sent": 3, "failed": 0}})
        leef = self.hec.event_texts()[1:]
        self.assertEqual(len(leef), 3)
        # Each logger run is a connection of its own, and connections
        # interleave: the capture holds the three in the order they were
        # handled, and both destinations get that order.
        order = []
        for line in leef:
            self.assertTrue(line.startswith("LEEF:2.0|"), line)
            order += [u for u in users if f"usrName={u}\t" in line + "\t"]
        self.assertEqual(sorted(order), users, leef)
        docs = self.es.bulk_documents()
        self.assertEqual([d["user"]["name"] for d in docs], order)
        bulk = [q for q in self.es.recorded() if q.path == "/_bulk"]
        self.assertEqual(bulk[0].headers["Content-Type"], "application/x-ndjson")
        self.assertIn(b'{"index":{"_index":"logs-e2e","pipeline":"quillmarsh-ecs"}}\n',
                      bulk[0].body)
        # No second setup for the same cluster and index.
        self.assertEqual(len(self.es.pipelines), 1)
        self.assertEqual(len(self.es.templates), 1)

        line = ("<38>Feb  5 17:32:18 gw sshd[1]: Failed password for dave from 203.0.113.5 "
                "port 22 ssh2")
        r = self.call("POST", "/api/v1/parse/push", {"targets": [" Splunk"], "lines": [line]},
                      timeout=60)
        self.assertEqual((r.status, r.json()), (200, {"splunk": {"sent": 1, "failed": 0}}), r)
        self.assertIn("dave", self.hec.event_texts()[-1])
        payload = self.hec.recorded()[-1]
        self.assertEqual(payload.headers["Content-Type"], "application/json")

        # Results sent back as the parse endpoint gave them.
        parsed = self.call("POST", "/api/v1/parse", {"lines": [line]}).json()["results"]
        r = self.call("POST", "/api/v1/parse/push",
                      {"targets": ["ELASTIC"], "results": parsed}, timeout=60)
        self.assertEqual((r.status, r.json()), (200, {"elastic": {"sent": 1, "failed": 0}}), r)
        self.assertEqual(self.es.bulk_documents()[-1], parsed[0]["ecs"])

        self.assertEqual(self.stop_timed(10), 0)
        self.assert_no_secret()

    def test_refusals_are_reported_without_secrets(self):
        self.start_ui()
        # Both services refuse these credentials.
        self.put_settings(token="wrong-" + TOKEN, api_key="wrong-" + API_KEY)
        r = self.call("POST", "/api/v1/siem/test/splunk")
        self.assert_json_error(r, 502, 'hec status 403: {"text": "Invalid token", "code": 4}')
        r = self.call("POST", "/api/v1/siem/test/elastic")
        err = self.assert_json_error(r, 502)
        self.assertTrue(err.startswith("ingest pipeline: status 401: "), err)

        line = "<38>Feb  5 17:32:18 gw sshd[1]: Failed password for eve from 203.0.113.5 port 22 ssh2"
        r = self.call("POST", "/api/v1/parse/push",
                      {"targets": ["splunk", "elastic"], "lines": [line, line]}, timeout=60)
        self.assertEqual(r.status, 200, r)
        doc = r.json()
        self.assertEqual((doc["splunk"]["sent"], doc["splunk"]["failed"]), (0, 2))
        self.assertEqual((doc["elastic"]["sent"], doc["elastic"]["failed"]), (0, 2))
        self.assertTrue(doc["elastic"]["error"].startswith("ingest pipeline: status 401: "))

        self.assert_json_error(self.call("POST", "/api/v1/capture/push", {"targets": ["splunk"]}),
                               404, "capture session empty")
        self.assert_json_error(self.call("POST", "/api/v1/parse/push",
                                         {"targets": [], "lines": [line]}),
                               400, "no targets specified (use splunk and/or elastic)")
        self.assertEqual(self.stop_timed(10), 0)
        # The wrong secrets are secrets too.
        for text in self.answers + [self.srv.log().encode()]:
            self.assertNotIn(b"wrong-" + TOKEN.encode(), text)
            self.assertNotIn(b"wrong-" + API_KEY.encode(), text)


if __name__ == "__main__":
    unittest.main()
