#!/usr/bin/python3
"""Row filters over the whole road: filtered users pulling and pushing through tavrin_host,
rows moving into and out of a filter, a user's filter changing under clients of every package
version, and a history purge. A client must always end holding exactly the server's rows
inside its filter: the rows a new client of the same version gets, whose keys the server's own
query confirms."""
import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402
import tavrin_client  # noqa: E402

VERSIONS = (3, 4, 5, 6)
MORE_CUSTOMERS_SQL = """\
INSERT INTO dbo.customers (name, balance, joined, active) VALUES (N'Hopper', 7.25, '2020-05-06 07:08:09', 1)
INSERT INTO dbo.customers (name, balance, active) VALUES (N'Lamarr', 1.00, 0)
INSERT INTO dbo.orders (customer_id, amount, note) VALUES (2, 5, N'grace order')
INSERT INTO dbo.orders (customer_id, amount, note) VALUES (3, 6, N'hopper order')
"""


class FilterCase(unittest.TestCase):
    """One demo per class; filters are added once and assigned to everybody per test."""

    @classmethod
    def setUpClass(cls):
        # The events tell what an administrator is told of a filter the server cannot apply.
        cls.demo = harness.RunningDemo(event_log=True)
        cls.demo.sql(MORE_CUSTOMERS_SQL)
        # An order whose customer is gone is dropped, not refused; set before the first request,
        # so that the schema the server caches carries the rule.
        fk = cls.demo.sql("SELECT name FROM sys.foreign_keys WHERE parent_object_id = OBJECT_ID('dbo.orders')")[0][0]
        demo.cli(cls.demo.standin, "set-fk-rule", cls.demo.facts["data_dir"], cls.demo.facts["dbfile_db"],
                 "dbo." + fk, "5", "4")
        cls.tables = cls.demo.facts["table_ids"]
        customers, stock = cls.tables["dbo.customers"], cls.tables["dbo.stock"]
        columns = cls.column_ids("dbo.customers")
        cls.filters = {
            "active": {"tbls": {customers: {"where": "active = 1"}}},
            "inactive": {"tbls": {customers: {"where": "active = 0"}}},
            # More digits than a double holds: 10.50 lies above it, as SQL Server compares.
            "balance-above": {"tbls": {customers: {"where": "balance > 10.4999999999999999"}}},
            # Decimals through expressions meet short literals by value (and CONVERT truncates).
            "balance-isnull": {"tbls": {customers: {"where": "ISNULL(balance, 0) > 5"}}},
            "balance-max": {"tbls": {customers: {"where": "id IN (SELECT c.id FROM dbo.customers c"
                                                          " GROUP BY c.id HAVING MAX(c.balance) > 8)"}}},
            "balance-bigint": {"tbls": {customers: {"where": "CONVERT(bigint, balance) >= 7"}}},
            # Without the balance column and the stock table...
            "active-narrow": {"tbls": {customers: {"where": "active = 1",
                                                   "cols": {columns["balance"]: {"exclude": True}}},
                                       stock: {"exclude": True}}},
            # ...then with them, but without the joined column.
            "inactive-narrow": {"tbls": {customers: {"where": "active = 0",
                                                     "cols": {columns["joined"]: {"exclude": True}}}}},
            # The time of sync: the client's filter base carries the one its set was made at.
            "joined-before-sync": {"tbls": {customers: {"where": "joined IS NULL OR joined < {{{TIME_OF_SYNC}}}"}}},
        }
        cls.filter_ids = {}
        for number, (name, document) in enumerate(sorted(cls.filters.items()), start=3):
            cls.cli("add-filter", number, json.dumps(document))
            cls.filter_ids[name] = number
        cls.cli("assign-filter", "", "anyone", cls.filter_ids["active"], 1)
        cls.assigned = cls.filter_ids["active"]
        # The helper, alice, sees everything.
        cls.cli("add-filter", 99, "{}")
        cls.cli("assign-filter", cls.demo.facts["scheme"], "user:alice", 99, 2)
        cls.helper = cls.demo.client("helper", fid=99, user="alice", password=cls.demo.facts["users"]["alice"],
                                     scheme=cls.demo.facts["scheme"])
        cls.clients = 0

    @classmethod
    def tearDownClass(cls):
        cls.helper.close()
        cls.demo.stop()
        cls.demo.remove()

    @classmethod
    def cli(cls, command, *args):
        facts = cls.demo.facts
        return demo.cli(cls.demo.standin, command, facts["data_dir"], facts["dbfile_db"], facts["dbfile"], *args)

    @classmethod
    def column_ids(cls, table):
        rows = cls.demo.sql("SELECT name, column_id FROM sys.columns WHERE object_id = OBJECT_ID('%s')" % table)
        return {name: column_id for name, column_id in rows}

    def assign(self, name):
        """Gives everybody the filter; None takes the assignment away."""
        filter_id = None if name is None else self.filter_ids.get(name, name)
        if filter_id == type(self).assigned:
            return
        script = "DELETE FROM tavrin.[demo$t$uf] WHERE who = 'anyone'"
        if filter_id is not None:
            script += ";INSERT INTO tavrin.[demo$t$uf] (scheme, who, filter, priority) VALUES ('', 'anyone', %d, 1)" % (
                filter_id)
        self.demo.sql(script)
        type(self).assigned = filter_id

    def client(self, pv=6, source=None):
        """A new client of the version; with source, one holding what that client holds."""
        type(self).clients += 1
        name = "c%d" % self.clients
        if source is not None:
            target = sqlite3.connect(os.path.join(self.demo.directory, name + ".sqlite"))
            target.execute("PRAGMA synchronous = OFF")
            source.db.backup(target)
            target.close()
        return self.demo.client(name, fid=100 + self.clients, version=pv)

    def helper_push(self, change):
        """A change made through a push, so that the newest server transaction carries a stamp
        (a txid client's baseline must name one to push)."""
        self.helper.pull()
        change(self.helper)
        self.assertEqual(self.helper.push().status, 200)

    def new_generation(self):
        """A pull closes the generation of the server's changes so far; its number."""
        self.helper.pull()
        return int(self.demo.sql("SELECT MAX(generation) FROM tavrin.[demo$t$gen]")[0][0])

    def assert_holds_server_rows(self, client, filter_name):
        """The client holds what a new client of its version gets under the filter (None: no
        filter), and its customers are the server's rows inside the filter."""
        fresh = self.client(client.version)
        try:
            self.assertEqual(fresh.pull().status, 200)
            self.assertEqual(harness.holdings(client), harness.holdings(fresh))
        finally:
            fresh.close()
        where = "1 = 1"
        if filter_name is not None:
            where = self.filters[filter_name]["tbls"][self.tables["dbo.customers"]]["where"]
        self.assertEqual(sorted(r["name"] for r in client.rows("customers")),
                         sorted(r[0] for r in self.demo.sql("SELECT name FROM dbo.customers WHERE " + where)))


class FilteredUserTest(FilterCase):
    def test_a_filter_on_decimal_expressions_gets_sql_servers_rows(self):
        """The balances are Ada 10.50, Grace NULL, Hopper 7.25 and Lamarr 1.00."""
        for name, expected in (("balance-isnull", ["Ada", "Hopper"]), ("balance-max", ["Ada"]),
                               ("balance-bigint", ["Ada", "Hopper"])):
            with self.subTest(filter=name):
                self.assign(name)
                client = self.client()
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(r["name"] for r in client.rows("customers")), expected)
                client.close()

    def test_a_long_decimal_literal_keeps_every_digit(self):
        self.assign("balance-above")
        client = self.client()
        self.assertEqual(client.pull().status, 200)
        self.assertEqual(sorted(r["name"] for r in client.rows("customers")), ["Ada"])
        self.assert_holds_server_rows(client, "balance-above")
        client.close()

    def test_filters_of_functions_and_query_forms_get_sql_servers_rows(self):
        """Built-in functions and the forms of TOP, OFFSET and HAVING that row filters use: each
        filter answers the rows SQL Server would, whatever rows the other tests added (their
        customers have no joined date, no order, and no name starting with G)."""
        customers = self.tables["dbo.customers"]
        everyone = sorted(r[0] for r in self.demo.sql("SELECT name FROM dbo.customers"))
        cases = [
            ("YEAR(GETDATE()) > 2000", everyone),
            ("YEAR(joined) = 2024 OR LEFT(name, 1) = N'G'", ["Ada", "Grace"]),
            ("id IN (SELECT id FROM dbo.customers ORDER BY id OFFSET 0 ROWS FETCH NEXT 2 ROWS ONLY)"
             " AND DATEDIFF(day, joined, '2024-01-01') = 1", ["Grace"]),
            ("EXISTS (SELECT 1 FROM dbo.orders o WHERE o.note LIKE name + N' %' HAVING COUNT(*) > 0)",
             ["Grace", "Hopper"]),
            # Hopper's 7.25 beats his order of 6; Lamarr has no order, so every one is above 1.00.
            ("balance > ANY (SELECT amount FROM (SELECT customer_id AS cid, amount FROM dbo.orders) o WHERE cid = id)"
             " OR (balance < ALL (SELECT amount FROM (SELECT customer_id AS cid, amount FROM dbo.orders) o"
             " WHERE cid = id) AND balance IS NOT NULL AND name LIKE N'[K-M]_m%')", ["Hopper", "Lamarr"]),
        ]
        for number, (where, names) in enumerate(cases, start=60):
            with self.subTest(where=where):
                self.cli("add-filter", number, json.dumps({"tbls": {customers: {"where": where}}}))
                self.assign(number)
                client = self.client()
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(r["name"] for r in client.rows("customers")), names)
                client.close()

    def test_first_pull_then_rows_moving_into_and_out_of_the_filter(self):
        self.assign("active")
        for pv in VERSIONS:
            with self.subTest(pv=pv):
                client = self.client(pv)
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(r["name"] for r in client.rows("customers")), ["Ada", "Hopper"])
                self.assertEqual(sorted(r["note"] for r in client.rows("orders")), ["first order", "hopper order"])
                self.assert_holds_server_rows(client, "active")

                # Another user's push moves Grace in and Hopper out; the client's own moves Ada
                # out and brings a new row in.
                self.helper_push(lambda h: [h.update("customers", h.find("customers", name=name), {"active": active})
                                            for name, active in (("Grace", 1), ("Hopper", 0))])
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(r["name"] for r in client.rows("customers")), ["Ada", "Grace"])
                self.assertEqual(sorted(r["note"] for r in client.rows("orders")), ["first order", "grace order"])
                client.update("customers", client.find("customers", name="Ada"), {"active": 0})
                client.insert("customers", {"name": "Noether %d" % pv, "active": 1})
                self.assertEqual(client.push().status, 200)
                self.assertEqual(sorted(r["name"] for r in client.rows("customers")), ["Grace", "Noether %d" % pv])
                self.assert_holds_server_rows(client, "active")
                self.demo.sql("UPDATE dbo.customers SET active = 1 WHERE name IN (N'Ada', N'Hopper');"
                              "UPDATE dbo.customers SET active = 0 WHERE name = N'Grace' OR name LIKE N'Noether%'")
                client.close()

    def test_rows_a_push_writes_outside_the_filter_leave_the_client(self):
        """One push moves a row out of the filter, inserts a row outside it and one inside: the
        follow-up takes both outside rows off the client, whose set digest then vouches for
        what it holds. A delete of the outside row on the server stays a delete."""
        self.assign("active")
        for pv in VERSIONS:
            with self.subTest(pv=pv):
                outside, inside = "Outside %d" % pv, "Inside %d" % pv
                self.helper_push(lambda h: h.update("stock", h.find("stock", warehouse="WH02", sku="bolt-6"),
                                                    {"qty": pv}))
                client = self.client(pv)
                self.assertEqual(client.pull().status, 200)
                client.update("customers", client.find("customers", name="Ada"), {"active": 0})
                client.insert("customers", {"name": outside, "active": 0})
                client.insert("customers", {"name": inside, "active": 1})
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name IN (N'%s', N'%s')" % (
                    outside, inside)), [["2"]])
                self.assertNotIn(outside, [r["name"] for r in client.rows("customers")])
                self.assert_holds_server_rows(client, "active")

                self.demo.sql("DELETE FROM dbo.customers WHERE name = N'%s'" % outside)
                self.assertIn(client.pull().status, (200, 304))
                client.update("customers", client.find("customers", name=inside), {"balance": 1})
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name = N'%s'" % outside),
                                 [["0"]])
                self.assert_holds_server_rows(client, "active")
                # A push that writes nothing inside the filter leaves the client's set as it was.
                client.insert("customers", {"name": outside + "+", "active": 0})
                self.assertEqual(client.push().status, 200)
                self.assert_holds_server_rows(client, "active")
                # The answer to a push is lost: the pull that names it settles the rows too.
                client.insert("customers", {"name": outside + "++", "active": 0})
                send = client.request

                def answer_lost(*args, **kwargs):
                    send(*args, **kwargs)
                    raise tavrin_client.ClientError("the push's answer was lost")
                client.request = answer_lost
                with self.assertRaises(tavrin_client.ClientError):
                    client.push()
                client.request = send
                # The pull names the push: only the row it wrote outside the filter goes, as a
                # deletion, not every filtered table again.
                pulled = client.pull()
                self.assertEqual((pulled.status, pulled.applied), (200, 1))
                self.assertEqual(client.pending_changes(), 0)
                self.assert_holds_server_rows(client, "active")
                self.demo.sql("UPDATE dbo.customers SET active = 1 WHERE name = N'Ada';"
                              "UPDATE dbo.customers SET active = 0 WHERE name = N'%s'" % inside)
                client.close()

    def test_a_push_answered_without_its_follow_up_leaves_no_row_behind(self):
        """The client asks for no follow-up, or the follow-up fails after the push's commit (on a
        second host whose dbfile connection fails at the export's generation): the push inserts a
        row outside the client's filter and one the server drops beside its own row of the same
        key. The answer takes both off the client, whose next pull, which does not name the push,
        brings it to a new client's state; a delete of the outside row on the server stays one."""
        self.assign("active")
        facts = self.demo.facts
        demo.cli(self.demo.standin, "set-record-rule", facts["data_dir"], facts["dbfile_db"], "dbo.stock", "4", "4")
        self.addCleanup(demo.cli, self.demo.standin, "set-record-rule", facts["data_dir"], facts["dbfile_db"],
                        "dbo.stock", "4", "6")
        self.addCleanup(self.demo.sql, "UPDATE dbo.customers SET active = 0 WHERE name LIKE N'Inside %'")
        faulty_url = self.demo.add_host()
        web_config = os.path.join(self.demo.directory, "host%d" % len(self.demo.hosts), "webroot", "web.config")
        with open(web_config) as f:
            text = f.read()
        harness.rewrite_config(web_config, text.replace("Database=%s" % facts["config_db"],
                                                        "Database=%s;Fault=2627:1:z$GetGen" % facts["config_db"]))
        faulty_port = int(faulty_url.split(":")[2].split("/")[0])
        for road in ("no follow-up asked", "follow-up failed"):
            for pv in VERSIONS:
                with self.subTest(road=road, pv=pv):
                    tag = "%s %d" % (road.split()[0], pv)
                    client = self.client(pv)
                    self.assertEqual(client.pull().status, 200)
                    warehouse = "W%s%d" % (road[0], pv)
                    client.insert("stock", {"warehouse": warehouse, "sku": "twice", "qty": 1})
                    client.insert("customers", {"name": "Outside " + tag, "active": 0})
                    client.insert("customers", {"name": "Inside " + tag, "active": 1})
                    self.demo.sql("INSERT INTO dbo.stock (warehouse, sku, qty) VALUES ('%s', N'twice', 2)" % warehouse)
                    if road == "no follow-up asked":
                        pushed = client.push(nrp=True)
                    else:
                        port, client.port = client.port, faulty_port
                        try:
                            pushed = client.push()
                        finally:
                            client.port = port
                    self.assertEqual((pushed.status, client.pending_changes()), (200, 0))
                    self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name LIKE N'%%side " +
                                                   tag + "'"), [["2"]])
                    self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = '%s'" % warehouse),
                                     [["2"]])
                    self.assertEqual(client.pull().status, 200)
                    self.assert_holds_server_rows(client, "active")

                    self.demo.sql("DELETE FROM dbo.customers WHERE name = N'Outside %s'" % tag)
                    client.update("customers", client.find("customers", name="Inside " + tag), {"balance": 1})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name = N'Outside %s'" %
                                                   tag), [["0"]])
                    self.assert_holds_server_rows(client, "active")
                    client.close()

    def test_an_insert_the_server_drops_leaves_the_client(self):
        """The client inserts an order of a customer the server deleted meanwhile, and one of a
        customer inside its filter: the push is applied, the first order dropped, and the
        follow-up takes it off the client."""
        self.assign("active")
        self.addCleanup(self.demo.sql, "DELETE FROM dbo.orders WHERE note LIKE N'kept %'")
        for pv in VERSIONS:
            with self.subTest(pv=pv):
                parent = "Parent %d" % pv
                self.demo.sql("INSERT INTO dbo.customers (name, active) VALUES (N'%s', 1)" % parent)
                client = self.client(pv)
                self.assertEqual(client.pull().status, 200)
                self.demo.sql("DELETE FROM dbo.customers WHERE name = N'%s'" % parent)
                client.insert("orders", {"customer_id": client.rows("customers")[-1]["id"], "note": "orphan %d" % pv})
                client.insert("orders", {"customer_id": 1, "note": "kept %d" % pv})
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT note FROM dbo.orders WHERE note LIKE N'%% %d'" % pv),
                                 [["kept %d" % pv]])
                self.assert_holds_server_rows(client, "active")
                client.close()

    def test_history_purge_and_the_pull_after_it(self):
        self.assign("active")
        client = self.client()
        self.assertEqual(client.pull().status, 200)
        # Two generations of changes the client has not seen, then the history up to the
        # newer one is purged: the client's baseline lies in purged history.
        self.demo.sql("UPDATE dbo.customers SET balance = 11 WHERE name = N'Ada'")
        self.new_generation()
        self.demo.sql("DELETE FROM dbo.orders WHERE note = N'hopper order';"
                      "INSERT INTO dbo.stock (warehouse, sku, qty) VALUES ('WH09', N'gear', 3)")
        self.cli("purge", self.new_generation())
        self.assertEqual(client.pull().status, 200)
        self.assertEqual([r["balance"] for r in client.rows("customers") if r["name"] == "Ada"], [1100])
        self.assertEqual(sorted(r["note"] for r in client.rows("orders")), ["first order"])
        self.assertIn("WH09", [r["warehouse"] for r in client.rows("stock")])
        self.assert_holds_server_rows(client, "active")
        client.close()


class FilterChangeTest(FilterCase):
    """The user's filter changes after a client synced: its next pull or push names the filter
    its rows were built with, and the answer turns them into the rows of the new filter."""

    CHANGES = (("active", "inactive"), ("active-narrow", "inactive-narrow"), ("inactive-narrow", "active-narrow"),
               ("active-narrow", "active"))

    def test_pull_after_a_filter_change(self):
        for pv in VERSIONS:
            for old, new in self.CHANGES:
                with self.subTest(pv=pv, old=old, new=new):
                    self.assign(old)
                    client = self.client(pv)
                    self.assertEqual(client.pull().status, 200)
                    self.assert_holds_server_rows(client, old)
                    self.assign(new)
                    self.assertEqual(client.pull().status, 200)
                    self.assert_holds_server_rows(client, new)
                    # The client now names the new filter: nothing changes any more.
                    before = harness.holdings(client)
                    self.assertIn(client.pull().status, (200, 304))
                    self.assertEqual(harness.holdings(client), before)
                    client.close()

    def test_a_filter_base_that_lost_its_time_of_sync_gets_the_set_again(self):
        """The filter base is the client's to send back: one without the time of sync that its
        filter needs names no set the server can rebuild, so the client is sent the set whole
        (a row that left the filter meanwhile goes) instead of a failure."""
        for pv in VERSIONS:
            with self.subTest(pv=pv):
                self.assign("joined-before-sync")
                client = self.client(pv)
                self.assertEqual(client.pull().status, 200)
                self.assertIn("Hopper", [r["name"] for r in client.rows("customers")])
                base = json.loads(client.meta("filter_base"))
                del base[""]
                client.set_meta("filter_base", json.dumps(base))
                self.demo.sql("UPDATE dbo.customers SET joined = '2999-01-01' WHERE name = N'Hopper'")
                try:
                    self.assertEqual(client.pull().status, 200)
                    self.assertNotIn("Hopper", [r["name"] for r in client.rows("customers")])
                    fresh = self.client(pv)
                    self.assertEqual(fresh.pull().status, 200)
                    self.assertEqual(harness.holdings(client), harness.holdings(fresh))
                    fresh.close()
                finally:
                    self.demo.sql("UPDATE dbo.customers SET joined = '2020-05-06 07:08:09' WHERE name = N'Hopper'")
                client.close()

    def test_push_into_a_table_the_new_filter_excludes(self):
        """The client inserts into stock, then its filter leaves stock out: the push is applied
        and its follow-up takes the table off the client."""
        for pv in VERSIONS:
            with self.subTest(pv=pv):
                self.assign("active")
                client = self.client(pv)
                self.assertEqual(client.pull().status, 200)
                client.insert("stock", {"warehouse": "WX%02d" % pv, "sku": "excluded", "qty": pv})
                self.assign("active-narrow")
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WX%02d'" % pv), [[str(pv)]])
                self.assertNotIn("stock", [info[0] for info in client.tables().values()])
                self.assert_holds_server_rows(client, "active-narrow")
                client.close()

    def test_push_after_a_filter_change(self):
        for pv in VERSIONS:
            for old, new in self.CHANGES:
                with self.subTest(pv=pv, old=old, new=new):
                    tag = "%d-%s" % (pv, new)
                    self.helper_push(lambda h: h.update("stock", h.find("stock", warehouse="WH01", sku="bolt-6"),
                                                        {"qty": pv * 10 + len(new)}))
                    self.assign(old)
                    client = self.client(pv)
                    self.assertEqual(client.pull().status, 200)
                    active = 1 if old.startswith("active") else 0
                    name = client.rows("customers")[0]["name"]
                    client.update("customers", client.find("customers", name=name), {"name": name + "+"})
                    client.insert("customers", {"name": "new " + tag, "active": active})
                    self.assign(new)
                    pushed = client.push()
                    self.assertEqual((pushed.status, pushed.pushed), (200, 2))
                    self.assertEqual(self.demo.sql("SELECT active FROM dbo.customers WHERE name = N'new %s'" % tag),
                                     [[str(active)]])
                    self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name = N'%s+'" % name),
                                     [["1"]])
                    self.assertEqual(client.pending_changes(), 0)
                    self.assert_holds_server_rows(client, new)
                    self.demo.sql("UPDATE dbo.customers SET name = N'%s' WHERE name = N'%s+'" % (name, name))
                    client.close()


if __name__ == "__main__":
    unittest.main()
