#!/usr/bin/python3
"""Whole pull and push roads: the test client against tavrin_host with the sync module, on
loopback, over the SQL Server stand-in with the provisioned demo dbfile."""
import hashlib
import http.client
import json
import os
import sqlite3
import sys
import tempfile
import unittest
import urllib.parse
import uuid
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402
from tavrin_client import ProtocolError  # noqa: E402


class DemoCase(harness.DemoTestCase):
    def names(self, table="dbo.customers"):
        return sorted(r[0] for r in self.demo.sql("SELECT name FROM %s" % table))

    def assert_temp_directory_empty(self):
        self.assertEqual(os.listdir(self.demo.facts["temp_directory"]), [])

    def assert_holds_what_a_new_client_gets(self, client, fid):
        """The client holds what a new client of its version (with fid) gets; returns that."""
        fresh = self.demo.client("fresh-%d" % fid, fid=fid, version=client.version)
        try:
            self.assertEqual(fresh.pull().status, 200)
            held = harness.holdings(fresh)
            self.assertEqual(harness.holdings(client), held)
            return held
        finally:
            fresh.close()


class MainRoadTest(DemoCase):
    def test_pull_server_change_push_and_pull_again(self):
        self.demo.require("pull")
        self.demo.require("push")
        client = self.demo.client("a")
        first = client.pull()
        self.assertEqual(first.status, 200)
        self.assertEqual([(r["id"], r["name"]) for r in client.rows("customers")], [(1, "Ada"), (2, "Grace")])
        self.assertEqual([r["photo"] for r in client.rows("customers")], [b"\x01\x02\xff", None])
        self.assertEqual([(r["customer_id"], r["note"]) for r in client.rows("orders")], [(1, "first order")])
        self.assertEqual([(r["warehouse"], r["sku"], r["qty"]) for r in client.rows("stock")],
                         [("WH01", "bolt-6", 120), ("WH02", "bolt-6", 7)])
        self.assertRegex(client.baseline, r"^\d+g\d+$")
        self.assertEqual(client.pull().status, 304)

        self.demo.sql("INSERT INTO dbo.customers (name) VALUES (N'Hopper')")
        self.assertEqual(client.pull().status, 200)
        self.assertIn("Hopper", [r["name"] for r in client.rows("customers")])

        new = client.insert("customers", {"name": "Linus", "balance": 3})
        client.insert("orders", {"customer_id": client.rows("customers")[-1]["id"], "amount": 1.5, "note": "linked"})
        client.update("stock", client.find("stock", warehouse="WH02", sku="bolt-6"), {"qty": 8})
        client.delete("orders", client.find("orders", note="first order"))
        pushed = client.push()
        self.assertEqual((pushed.status, pushed.pushed), (200, 4))
        self.assertEqual(client.pending_changes(), 0)

        server_id = self.demo.sql("SELECT id FROM dbo.customers WHERE name = N'Linus'")[0][0]
        self.assertEqual(self.demo.sql("SELECT c.name FROM dbo.orders o JOIN dbo.customers c ON c.id = o.customer_id"
                                       " WHERE o.note = N'linked'"), [["Linus"]])
        self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.orders WHERE note = N'first order'"), [["0"]])
        self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH02'"), [["8"]])
        # The follow-up gave the client's row the identity value the server chose.
        linus = [r for r in client.rows("customers") if r["z_rid"] == new]
        self.assertEqual([r["id"] for r in linus], [int(server_id)])
        self.assertEqual(client.pull().status, 304)
        self.assert_temp_directory_empty()


class TwoClientsTest(DemoCase):
    def test_second_client_sees_the_first_and_a_conflict_merges_columns(self):
        self.demo.require("pull")
        self.demo.require("push")
        a, b = self.demo.client("a", fid=1), self.demo.client("b", fid=2)
        a.pull()
        b.pull()
        # Clients hold decimals as integers scaled by the column's scale: 500 is 5.00.
        a.update("customers", a.find("customers", name="Grace"), {"balance": 500})
        b.update("customers", b.find("customers", name="Grace"), {"active": True})
        self.assertEqual(a.push().status, 200)
        # b's change meets a's on the same row: the columns merge.
        self.assertEqual(b.push().status, 200)
        balance, active = self.demo.sql("SELECT balance, active FROM dbo.customers WHERE name = N'Grace'")[0]
        self.assertEqual((float(balance), active), (5.0, "1"))
        # The merge is audited in the configuration database; the dbfile lives in its own.
        audited = self.demo.config_sql("SELECT dbfile, tbl, result FROM tavrin.audit")
        self.assertEqual([(dbfile, tbl) for dbfile, tbl, _ in audited],
                         [("demo", self.demo.facts["table_ids"]["dbo.customers"])])
        self.assertEqual(json.loads(audited[0][2])["name"], "Grace")
        grace_b = [r for r in b.rows("customers") if r["name"] == "Grace"][0]
        self.assertEqual((grace_b["balance"], grace_b["active"]), (500, 1))
        self.assertEqual(a.pull().status, 200)
        self.assertEqual([r["active"] for r in a.rows("customers") if r["name"] == "Grace"], [1])

        b.insert("stock", {"warehouse": "WH03", "sku": "nut-2", "qty": 1})
        b.push()
        a.pull()
        self.assertIn(("WH03", "nut-2"), [(r["warehouse"], r["sku"]) for r in a.rows("stock")])


class TransactionClientTest(DemoCase):
    def server_and_client_rows(self, client):
        server = (self.demo.sql("SELECT id, name FROM dbo.customers ORDER BY id"),
                  self.demo.sql("SELECT warehouse, sku, qty FROM dbo.stock ORDER BY warehouse, sku"))
        local = ([[str(r["id"]), r["name"]] for r in client.rows("customers")],
                 [[r["warehouse"], r["sku"], str(r["qty"])] for r in client.rows("stock")])
        return server, local

    def test_server_side_changes_between_every_sync(self):
        """Clients of versions 3 to 5 name their baseline by the stamp of the server's newest
        transaction, which here an application made directly (no push) before every sync."""
        self.demo.require("pull")
        self.demo.require("push")
        for version in (5, 4, 3):
            with self.subTest(version=version):
                client = self.demo.client("v%d" % version, fid=10 + version, version=version)
                self.demo.sql("UPDATE dbo.stock SET qty = %d WHERE warehouse = 'WH01'" % (100 + version))
                self.assertEqual(client.pull().status, 200)
                for step in range(2):
                    tag = "%d-%d" % (version, step)
                    self.demo.sql("INSERT INTO dbo.customers (name) VALUES (N'server-%s')" % tag)
                    client.update("stock", client.find("stock", warehouse="WH02", sku="bolt-6"),
                                  {"qty": 10 * version + step})
                    client.insert("customers", {"name": "client-" + tag})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH02'"),
                                     [[str(10 * version + step)]])
                    self.demo.sql("UPDATE dbo.stock SET qty = qty + 1 WHERE warehouse = 'WH01'")
                    self.assertEqual(client.pull().status, 200)
                server, local = self.server_and_client_rows(client)
                self.assertEqual(local, server)
                self.assertIn(["WH01", "bolt-6", str(100 + version + 2)], local[1])


class ManyIdentityRowsTest(DemoCase):
    """Pushes of many rows of identity-key tables: more rows than one statement stages or
    looks up, children that name their new parents by temporary keys, conflicts and deletes."""
    ROWS = 1200

    def server_rows(self):
        return (self.demo.sql("SELECT id, name, balance FROM dbo.customers ORDER BY id"),
                self.demo.sql("SELECT id, customer_id, note FROM dbo.orders ORDER BY id"))

    @staticmethod
    def client_rows(client):
        def money(scaled):
            return "NULL" if scaled is None else "%d.%02d" % divmod(scaled, 100)
        return ([[str(r["id"]), r["name"], money(r["balance"])] for r in client.rows("customers")],
                [[str(r["id"]), str(r["customer_id"]), r["note"]] for r in client.rows("orders")])

    def test_inserts_updates_deletes_and_conflicts_of_many_identity_rows(self):
        self.demo.require("pull")
        self.demo.require("push")
        a, b = self.demo.client("many-a", fid=31), self.demo.client("many-b", fid=32)
        a.pull()
        b.pull()
        # The server's next keys move past a's temporary ones: every one of them is taken.
        b.insert("customers", {"name": "from b"})
        self.assertEqual(b.push().status, 200)
        for i in range(self.ROWS):
            a.insert("customers", {"name": "many-%04d" % i, "balance": i})
        new = {r["name"]: r["id"] for r in a.rows("customers") if r["name"].startswith("many-")}
        for i in range(self.ROWS):
            a.insert("orders", {"customer_id": new["many-%04d" % i], "note": "order-%04d" % i})
        pushed = a.push()
        self.assertEqual((pushed.status, pushed.pushed), (200, 2 * self.ROWS))
        # Every order names its own customer under the key the server gave it, here and there.
        self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.orders o JOIN dbo.customers c ON c.id = o.customer_id"
                                       " WHERE SUBSTRING(o.note, 7, 4) = SUBSTRING(c.name, 6, 4)"),
                         [[str(self.ROWS)]])
        self.assertEqual(self.demo.sql("SELECT MIN(id), COUNT(*) FROM dbo.customers WHERE name LIKE N'many-%'"),
                         [["4", str(self.ROWS)]])
        server = self.server_rows()
        self.assertEqual(self.client_rows(a), server)
        self.assertEqual(a.pull().status, 304)

        # Updates of every new row, half of which the server changed meanwhile (the columns
        # merge), and deletes of a hundred orders.
        self.assertEqual(b.pull().status, 200)
        self.demo.sql("UPDATE dbo.customers SET name = name + N'*' WHERE name LIKE N'many-%' AND id % 2 = 0")
        for r in a.rows("customers"):
            if r["name"].startswith("many-"):
                a.update("customers", r["z_rid"], {"balance": r["balance"] + 100})
        for r in a.rows("orders")[-100:]:
            a.delete("orders", r["z_rid"])
        pushed = a.push()
        self.assertEqual((pushed.status, pushed.pushed), (200, self.ROWS + 100))
        self.assertEqual(self.demo.sql("SELECT COUNT(*), SUM(CASE WHEN name LIKE N'%*' THEN 1 ELSE 0 END),"
                                       " CAST(SUM(balance) * 100 AS bigint) FROM dbo.customers WHERE name LIKE N'many-%'"),
                         [[str(self.ROWS), str(self.ROWS // 2), str(sum(range(self.ROWS)) + 100 * self.ROWS)]])
        self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.orders"), [[str(self.ROWS - 99)]])
        # The push's follow-up brought a the merged rows already.
        self.assertEqual(a.pull().status, 304)
        self.assertEqual(b.pull().status, 200)
        server = self.server_rows()
        self.assertEqual(self.client_rows(a), server)
        self.assertEqual(self.client_rows(b), server)

        # A client of version 5 names its temporary keys in its own map; the server logs its keys.
        c = self.demo.client("many-c", fid=33, version=5)
        self.assertEqual(c.pull().status, 200)
        for i in range(700):
            c.insert("customers", {"name": "v5-%04d" % i})
        self.assertEqual(c.push().status, 200)
        self.assertEqual(c.pull().status, 304)
        self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name LIKE N'v5-%'"), [["700"]])
        self.assertEqual(self.client_rows(c), self.server_rows())


class DroppedInsertTest(DemoCase):
    """Inserts of a push that the server drops instead of storing them: the primary-key
    collision rule (act 4: the key is taken; act 12: the key is taken by a row of equal values)
    and the foreign-key rule that drops an insert whose parent is missing (act 4). The push is
    applied; its follow-up takes the dropped rows off the client, which ends as a new client of
    its version, while the rows the server kept stay."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        facts = cls.demo.facts
        fk = cls.demo.sql("SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID('dbo.orders')")[0][0]
        # Before the first request, so that the schema the server caches carries the rule.
        demo.cli(cls.demo.standin, "set-fk-rule", facts["data_dir"], facts["dbfile_db"], "dbo." + fk, "5", "4")

    def set_collision_rule(self, act):
        facts = self.demo.facts
        demo.cli(self.demo.standin, "set-record-rule", facts["data_dir"], facts["dbfile_db"], "dbo.stock", "4",
                 str(act))

    def test_dropped_inserts_leave_the_client(self):
        self.demo.require("pull")
        self.demo.require("push")
        self.addCleanup(self.set_collision_rule, 6)
        fid = 900
        # (collision act, the server's qty, the client's qty): both keep the server's row.
        for act, server_qty, client_qty in ((4, 2, 5), (12, 1, 1)):
            self.set_collision_rule(act)
            for version in (3, 4, 5, 6):
                with self.subTest(act=act, version=version):
                    fid += 1
                    warehouse, gone = "D%d%02d" % (act % 10, version), "gone-%d" % fid
                    self.demo.sql("INSERT INTO dbo.customers (name) VALUES (N'%s')" % gone)
                    client = self.demo.client("dropped-%d" % fid, fid=fid, version=version)
                    self.assertEqual(client.pull().status, 200)
                    gone_id = client.rows("customers")[-1]["id"]
                    self.demo.sql("INSERT INTO dbo.stock (warehouse, sku, qty) VALUES ('%s', N'taken', %d)\n"
                                  "DELETE FROM dbo.customers WHERE name = N'%s'" % (warehouse, server_qty, gone))
                    client.insert("stock", {"warehouse": warehouse, "sku": "taken", "qty": client_qty})
                    client.insert("stock", {"warehouse": warehouse, "sku": "free", "qty": 9})
                    # The only change of orders: its table is in no export of the follow-up.
                    client.insert("orders", {"customer_id": gone_id, "note": "orphan-%d" % fid})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT sku, qty FROM dbo.stock WHERE warehouse = '%s' ORDER BY sku"
                                                   % warehouse), [["free", "9"], ["taken", str(server_qty)]])
                    self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.orders WHERE note = N'orphan-%d'" % fid),
                                     [["0"]])
                    fresh = self.assert_holds_what_a_new_client_gets(client, fid + 50)
                    self.assertIn(client.pull().status, (200, 304))
                    self.assertEqual(harness.holdings(client), fresh)
                    client.close()


class PendingChangesTest(DemoCase):
    """A pull keeps the rows the user changed and has not pushed as the user left them, when it
    brings the server's version of the row or sends the row's table again; the next push lets
    the server's rules settle them (the default ones: the columns merge, an update brings back
    a row the server deleted, a delete of a row the server changed is ignored and audited)."""

    def audited(self, name):
        """The results of the audit rows whose row the server held under name."""
        return [r[1] for r in self.demo.config_sql("SELECT already, result FROM tavrin.audit") if name in r[0]]

    def test_server_changes_of_rows_the_user_changed(self):
        self.demo.require("pull")
        self.demo.require("push")
        for version in (3, 4, 5, 6):
            with self.subTest(version=version):
                ada, grace, warehouse = "Ada %d" % version, "Grace %d" % version, "P%03d" % version
                self.demo.sql("INSERT INTO dbo.customers (name, balance) VALUES (N'%s', 1), (N'%s', 2)\n"
                              "INSERT INTO dbo.stock (warehouse, sku, qty) VALUES ('%s', N'kept', 1)"
                              % (ada, grace, warehouse))
                client = self.demo.client("pending-%d" % version, fid=40 + version, version=version)
                self.assertEqual(client.pull().status, 200)
                client.update("customers", client.find("customers", name=ada), {"name": ada + " mine"})
                client.update("customers", client.find("customers", name=grace), {"balance": 500})
                client.delete("stock", client.find("stock", warehouse=warehouse))
                mine = sorted(harness.holdings(client).items())
                self.demo.sql("UPDATE dbo.customers SET balance = 7 WHERE name = N'%s'\n"
                              "DELETE FROM dbo.customers WHERE name = N'%s'\n"
                              "UPDATE dbo.stock SET qty = 99 WHERE warehouse = '%s'" % (ada, grace, warehouse))
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(harness.holdings(client).items()), mine)
                self.assertEqual(client.pending_changes(), 3)

                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT name, balance FROM dbo.customers WHERE name LIKE N'%% %d%%'"
                                               " ORDER BY name" % version),
                                 [[ada + " mine", "7.00"], [grace, "5.00"]])
                self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = '%s'" % warehouse),
                                 [["99"]])
                self.assertEqual(self.audited(warehouse), ["ignore"])
                self.assert_holds_what_a_new_client_gets(client, 50 + version)
                client.close()

    def test_a_table_sent_again_after_a_new_column(self):
        """A new synchronised column makes a pull send the table again (version 3) or the
        column's values (versions 4 to 6): the user's change stays and takes the column's
        value, which the push then leaves as it was."""
        self.demo.require("pull")
        self.demo.require("push")
        for version in (3, 4, 5, 6):
            with self.subTest(version=version):
                column, warehouse = "extra_%d" % version, "N%03d" % version
                self.demo.sql("INSERT INTO dbo.stock (warehouse, sku, qty) VALUES ('%s', N'kept', 1)" % warehouse)
                client = self.demo.client("column-%d" % version, fid=60 + version, version=version)
                self.assertEqual(client.pull().status, 200)
                client.update("stock", client.find("stock", warehouse=warehouse), {"qty": 2})
                self.demo.sql("ALTER TABLE dbo.stock ADD %s int NULL\nGO\nUPDATE dbo.stock SET %s = 5" % (
                    column, column))
                facts = self.demo.facts
                demo.cli(self.demo.standin, "prepare-column", facts["data_dir"], facts["dbfile_db"], facts["dbfile"],
                         "dbo.stock", column)
                self.assertEqual(client.pull().status, 200)
                self.assertEqual([(r["qty"], r[column], r["z_state"]) for r in client.rows("stock")
                                  if r["warehouse"] == warehouse], [(2, 5, 2)])
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT qty, %s FROM dbo.stock WHERE warehouse = '%s'" % (
                    column, warehouse)), [["2", "5"]])
                self.assert_holds_what_a_new_client_gets(client, 70 + version)
                client.close()


class ListedTxidsTest(DemoCase):
    LISTED = 1200

    def user_rows(self, client):
        return {table: [{k: v for k, v in r.items() if not k.startswith("z_")} for r in client.rows(table)]
                for _, (table, _, _, _) in client.tables().items()}

    def test_a_client_listing_many_missing_transactions_gets_them(self):
        """A client of versions 3 to 5 may name the transactions below its baseline that it
        lacks; listing more than a statement could carry as parameters, it still gets them."""
        self.demo.require("pull")
        for version in (3, 4, 5):
            with self.subTest(version=version):
                client = self.demo.client("listing%d" % version, fid=20 + version, version=version)
                self.assertEqual(client.pull().status, 200)
                schema_txid = client.baseline.split(",")[4]
                # Server-side changes, one transaction each; the client is told of none of them.
                self.demo.sql("UPDATE dbo.stock SET qty = qty + 1 WHERE warehouse = 'WH01'\nGO\n" * self.LISTED)
                self.demo.sql("INSERT INTO dbo.customers (name) VALUES (N'Listed %d')" % version)
                txids = [int(r[0]) for r in self.demo.sql(
                    "SELECT TOP (%d) txid FROM tavrin.demo$t$tx WHERE txid < (SELECT MAX(txid) FROM tavrin.demo$t$tx) "
                    "ORDER BY txid DESC" % self.LISTED)]
                newest = max(txids)
                # Stamped as the export that handed it out as a baseline would have stamped it.
                self.demo.sql("UPDATE tavrin.demo$t$tx SET rstamp = NEWID(), rebaseid = 7 "
                              "WHERE txid = %d AND rstamp IS NULL" % newest)
                rstamp, rebaseid, count = self.demo.sql(
                    "SELECT rstamp, rebaseid, (SELECT COUNT(*) FROM tavrin.demo$t$tx WHERE txid <= %d) "
                    "FROM tavrin.demo$t$tx WHERE txid = %d" % (newest, newest))[0]
                # The client claims the newest of them as its baseline and lists them all as missing.
                stamp = uuid.UUID(rstamp).bytes_le.hex().upper()  # the 16 bytes as SQL Server orders them
                client.set_meta("baseline", "%d,%s,%s,%d,%s" % (newest, stamp, rebaseid, int(count) - len(txids),
                                                                 schema_txid)
                                + "".join("m%d" % t for t in txids))
                self.assertEqual(client.pull().status, 200)
                fresh = self.demo.client("fresh%d" % version, fid=30 + version, version=version)
                self.assertEqual(fresh.pull().status, 200)
                self.assertEqual(self.user_rows(client), self.user_rows(fresh))
                self.assertEqual(client.pull().status, 304)


class RefusalTest(DemoCase):
    def raw(self, target):
        connection = http.client.HTTPConnection("127.0.0.1", self.demo.port, timeout=30)
        try:
            connection.request("GET", target)
            response = connection.getresponse()
            return response.status, response.reason, response.getheader("X-Tavrin-Error-Code"), response.read()
        finally:
            connection.close()

    def test_credentials(self):
        self.demo.require("pull")
        scheme = self.demo.facts["scheme"]
        good = self.demo.client("alice", user="alice", password="alice-secret", scheme=scheme)
        self.assertEqual(good.pull().status, 200)
        for name, password in (("wrong", "nope"), ("empty", "")):
            with self.subTest(name):
                bad = self.demo.client("bad-" + name, user="alice", password=password, scheme=scheme)
                with self.assertRaises(ProtocolError) as caught:
                    bad.pull()
                self.assertEqual((caught.exception.status, caught.exception.reason), (401, "Unauthorized"))

    def test_host_answers(self):
        app = self.demo.facts["app_path"]
        cases = [
            ("unknown dbfile", app + "/pull?db=nosuch&fid=1&pv=6", (400, "DBFile Not Found", "4552", b"")),
            ("no query", app + "/pull", (400, "Missing/Invalid Query String", None, b"")),
            ("no db", app + "/pull?fid=1", (400, "Missing/Invalid Query String", None, b"")),
            ("bad path", app + "/pulls?db=demo&fid=1&pv=6", (404, "TODO", None, b"")),
            ("path case", app + "/PULL?db=demo&fid=1&pv=6", (404, "TODO", None, b"")),
            ("push without h", app + "/push?db=demo&fid=1",
             (400, "TODO", None, b"parameter 'h' in query string is required\0")),
        ]
        for name, target, expected in cases:
            with self.subTest(name):
                if name.startswith("push"):
                    self.demo.require("push")
                self.assertEqual(self.raw(target), expected)
        self.assert_temp_directory_empty()


if __name__ == "__main__":
    unittest.main()
