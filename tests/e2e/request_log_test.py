#!/usr/bin/python3
"""A push whose changes are committed is answered as applied even when its row in the request
log cannot be written (the stand-in fails every INSERT INTO tavrin.log): the clients of versions
3, 5 and 6 each push once, their changes reach SQL Server once and in order, nothing is recorded
as a conflict, and the administrator reads in the event log which row was lost."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LOG_FAULT = "Fault=2627:1:INSERT INTO tavrin.log"


class LostLogRowTest(harness.DemoTestCase):
    @classmethod
    def setUpClass(cls):
        cls.demo = harness.RunningDemo(event_log=True)

    def set_fault(self, on):
        web_config = os.path.join(self.demo.facts["webroot"], "web.config")
        with open(web_config) as f:
            text = f.read()
        setting = 'odbc_connection_string="%s' % self.demo.facts["odbc_connection_string"]
        text = re.sub(re.escape(setting) + r'(;%s)?' % re.escape(LOG_FAULT),
                      setting + (";" + LOG_FAULT if on else ""), text, count=1)
        harness.rewrite_config(web_config, text)

    def audited(self):
        return self.demo.config_sql("SELECT tbl, COUNT(*) FROM tavrin.audit GROUP BY tbl ORDER BY tbl")

    def logged(self):
        return self.demo.config_sql("SELECT COUNT(*) FROM tavrin.log")[0][0]

    def test_a_committed_push_stands_when_its_log_row_fails(self):
        self.demo.require("pull")
        self.demo.require("push")
        clients = {version: self.demo.client("v%d" % version, fid=300 + version, version=version)
                   for version in (3, 5, 6)}
        for client in clients.values():
            self.assertEqual(client.pull().status, 200)
        audited, logged = self.audited(), self.logged()
        self.set_fault(True)
        try:
            for version, client in clients.items():
                with self.subTest(version=version):
                    client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"),
                                  {"qty": 3000 + version})
                    client.insert("customers", {"name": "logged %d" % version})
                    pushed = client.push()
                    self.assertIn(pushed.status, (200, 244))
                    if pushed.status == 244:
                        self.assertIs(pushed.status_doc["push-succeeded"], True)
                    self.assertEqual(client.pending_changes(), 0)
        finally:
            self.set_fault(False)
        # Each change once, the newest last: the stock row the later clients changed after the
        # first is audited once for each of them, and no insert as a conflict with itself.
        self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH01'"), [["3006"]])
        self.assertEqual(self.demo.sql("SELECT name, COUNT(*) FROM dbo.customers WHERE name LIKE N'logged %'"
                                       " GROUP BY name ORDER BY name"),
                         [["logged 3", "1"], ["logged 5", "1"], ["logged 6", "1"]])
        self.assertEqual(audited, [])
        self.assertEqual(self.audited(), [[self.demo.facts["table_ids"]["dbo.stock"], "2"]])
        self.assertEqual(self.logged(), logged)
        lost = [e["data"] for e in self.demo.events() if "its row in the request log could not be written" in e["data"]]
        self.assertEqual(len(lost), 3, lost)
        for text in lost:
            self.assertRegex(text, r"answered 200, .*url /sync/push\?.* txid [1-9]\d*, txid_r 0\.")
        # Every client holds what a new one of its version gets.
        for version, client in clients.items():
            self.assertIn(client.pull().status, (200, 304))
            fresh = self.demo.client("fresh-v%d" % version, fid=400 + version, version=version)
            self.assertEqual(fresh.pull().status, 200)
            self.assertEqual(harness.holdings(client), harness.holdings(fresh), version)


if __name__ == "__main__":
    unittest.main()
