/*
 * Reads a batch of T-SQL into the Batch tree by recursive descent. Parser tokenizes the whole text
 * once, then batch() reads statements one after another and cuts each statement's source text from
 * the token offsets. The statement methods dispatch on the first keyword; queries go through
 * select, select_core and from_clause; expressions descend from or_expr to primary. Shared state
 * is the token cursor i_, the running count of ? parameters, a nesting depth bounded by the scoped
 * Nested guard, and a lock-hint flag saved and restored around each statement. render turns an
 * expression back into text for stored definitions.
 */
#include "tsql_parser.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <strings.h>

#include "tsql_error.h"
#include "tsql_lexer.h"

namespace sqlserver_standin {

namespace {

// Bare words that identifier() refuses and that are not taken as an alias written without AS. In
// brackets or double quotes they are ordinary names.
const char* const kReserved[] = {
    "ADD", "ALL", "ALTER", "AND", "AS", "ASC", "BEGIN", "BETWEEN", "BY", "CASE", "CHECK", "CLOSE",
    "COMMIT", "CONSTRAINT", "CREATE", "CROSS", "CURSOR", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE",
    "DESC", "DISTINCT", "DROP", "ELSE", "END", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "FETCH", "FOR",
    "FOREIGN", "FROM", "FULL", "GROUP", "HAVING", "IF", "IN", "INNER", "INSERT", "INTERSECT", "INTO",
    "IS", "JOIN", "KEY", "LEFT", "LIKE", "MERGE", "NOT", "NULL", "ON", "OPEN", "OPTION", "OR", "ORDER",
    "OUTER", "OUTPUT", "PRIMARY", "REFERENCES", "RIGHT", "ROLLBACK", "SAVE", "SELECT", "SET", "THEN",
    "TOP", "TRAN", "TRANSACTION", "TRUNCATE", "UNION", "UNIQUE", "UPDATE", "USING", "VALUES", "WHEN",
    "WHERE", "WHILE", "WITH"};

// A number of more digits than a decimal holds is no number SQL Server reads.
const std::string& check_precision(const std::string& number) {
    // A number with an exponent is left unchecked.
    if (number.find_first_of("eE") != std::string::npos) return number;
    size_t digits = 0;
    // Zeros before the first other digit and before the point do not count; every digit after
    // either one does. Example: 007.50 counts 3 digits, and 0.0012 counts 4.
    bool leading = true;
    for (char c : number) {
        if (c == '.') {
            leading = false;
            continue;
        }
        if (leading && c == '0') continue;
        leading = false;
        ++digits;
    }
    if (digits > 38)
        throw TsqlError(1007, "42000",
                        "The number '" + number + "' is out of the range for numeric representation (maximum "
                        "precision 38).",
                        15);
    return number;
}

// SQL Server's limits on a column's declared type; `ordinal` counts from 1.
void check_column_type(const ColumnDef& col, size_t ordinal) {
    // Char, varchar and binary types longer than 8000 fail with 131, nchar and nvarchar longer
    // than 4000 fail with 2717, and decimal or numeric with a precision above 38 fails with 2750.
    const TsqlType& t = col.type;
    if ((t.name == "char" || t.name == "varchar" || t.is_binary()) && t.length > 8000)
        throw TsqlError(131, "42000",
                        "The size (" + std::to_string(t.length) + ") given to the column '" + col.name +
                            "' exceeds the maximum allowed for any data type (8000).",
                        15);
    if ((t.name == "nchar" || t.name == "nvarchar") && t.length > 4000)
        throw TsqlError(2717, "42000",
                        "The size (" + std::to_string(t.length) + ") given to the parameter '" + col.name +
                            "' exceeds the maximum allowed (4000).");
    if ((t.name == "decimal" || t.name == "numeric") && t.precision > 38)
        throw TsqlError(2750, "42000",
                        "Column or parameter #" + std::to_string(ordinal) + ": Specified column precision " +
                            std::to_string(t.precision) + " is greater than the maximum precision of 38.");
}

// Tokens that are not bare identifiers are never reserved. The whole list is scanned on every
// call.
bool is_reserved(const Token& t) {
    if (t.kind != Tok::Ident) return false;
    for (const char* r : kReserved)
        if (t.kw(r)) return true;
    return false;
}

// SQL Server's limits on one request and one statement.
constexpr size_t kMaxValuesRows = 1000;
// Measured in UTF-16 units, including the leading #.
constexpr size_t kMaxTempTableName = 116;
constexpr size_t kMaxColumns = 1024;
// How deep expressions and queries may nest: SQL Server refuses deeper texts with 191 where
// its parser runs out of stack; here the limit keeps the recursive parser's stack bounded.
constexpr int kMaxNesting = 256;

// Upper-cases byte by byte. Variable and function names are stored in this form, so later
// comparisons can use plain equality.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class Parser {
public:
    // sql_ is a reference, so the text must outlive the Parser: statement texts are cut from it
    // after tokenizing.
    explicit Parser(const std::string& sql) : sql_(sql), toks_(tokenize(sql)) {}

    // Reads statements until End, skipping stray semicolons. A statement's text runs from its
    // first token to the start of the token after it, so it includes trailing whitespace and
    // comments but not the ';'. Each statement must be followed by End, ';' or a word that starts
    // a statement; otherwise the batch fails at that token. The parameter limit and duplicate
    // declarations are checked only after the whole text has been read.
    Batch batch() {
        Batch b;
        while (!peek().is(Tok::End)) {
            if (peek().op(";")) {
                ++i_;
                continue;
            }
            size_t start = peek().pos;
            Statement st = hinted_statement();
            size_t end = peek().pos;
            st.text = sql_.substr(start, end - start);
            b.statements.push_back(std::move(st));
            if (!peek().is(Tok::End) && !peek().op(";") && !starts_statement(peek())) fail();
        }
        // Example: 2100 ? markers pass, and 2101 fail with 8003.
        if (params_ > kMaxRequestParameters) throw too_many_parameters();
        std::set<std::string> variables, temp_tables;
        check_declarations(b.statements, variables, temp_tables);
        b.param_count = params_;
        return b;
    }

private:
    // What SQL Server refuses when it compiles the batch, whichever statements would run: a
    // variable declared twice (134) and a #temp table created twice (2714), also in branches
    // of an IF or after a DROP TABLE.
    static void check_declarations(const std::vector<Statement>& statements, std::set<std::string>& variables,
                                   std::set<std::string>& temp_tables) {
        for (const Statement& st : statements) {
            // declare() has already upper-cased the names, so @x and @X clash.
            for (const auto& d : st.declarations)
                if (!variables.insert(d.name).second)
                    throw TsqlError(134, "42000", "The variable name '" + d.name +
                                                      "' has already been declared. Variable names must be unique "
                                                      "within a query batch or stored procedure.", 15);
            // Temp names are upper-cased here, so #T and #t count as one table. A schema or
            // database prefix is not part of the key.
            if (st.kind == StmtKind::CreateTable && st.target.temp() && !temp_tables.insert(upper(st.target.name)).second)
                throw TsqlError(2714, "42S01", "There is already an object named '" + st.target.name + "' in the database.");
            // The body and else_body of IF, WHILE and blocks share the batch's sets. A name
            // declared inside an IF branch and again after the IF therefore clashes.
            check_declarations(st.body, variables, temp_tables);
            check_declarations(st.else_body, variables, temp_tables);
        }
    }

    const std::string& sql_;
    std::vector<Token> toks_;
    // Index of the next token. peek and next clamp it to the last token, End, so reading past the
    // end keeps returning End.
    size_t i_ = 0;
    // Each ? takes the next number, left to right, as its ExprKind::Param position.
    int params_ = 0;
    int depth_ = 0;  // of nested expressions and queries being read
    bool update_locks_ = false;  // the statement being read has an UPDLOCK, XLOCK or TABLOCKX hint

    const Token& peek(size_t ahead = 0) const { return toks_[std::min(i_ + ahead, toks_.size() - 1)]; }
    // next() advances i_ even past the end while still returning End, so i_ can exceed the token
    // count; peek still clamps.
    const Token& next() { return toks_[std::min(i_++, toks_.size() - 1)]; }

    // At End, the error names the last token read, so an unfinished statement is reported near its
    // last word.
    [[noreturn]] void fail() const {
        const Token& t = peek();
        if (t.is(Tok::End)) throw syntax_error(i_ > 0 ? toks_[i_ - 1].text : "");
        std::string near = t.text;
        if (t.is(Tok::String) || t.is(Tok::NString)) near = t.text;
        throw syntax_error(near);
    }
    // The accept_ methods consume a token only on a match; the expect_ methods fail with 102 at
    // the current token.
    bool accept_kw(const char* w) {
        if (peek().kw(w)) {
            ++i_;
            return true;
        }
        return false;
    }
    bool accept_op(const char* o) {
        if (peek().op(o)) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect_kw(const char* w) {
        if (!accept_kw(w)) fail();
    }
    void expect_op(const char* o) {
        if (!accept_op(o)) fail();
    }

    // Words that may begin a statement without a separating ';'. They are used both to end an EXEC
    // argument list or isolation level and to check what may follow a statement.
    static bool starts_statement(const Token& t) {
        for (const char* w : {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "SET", "BEGIN",
                              "COMMIT", "ROLLBACK", "SAVE", "EXEC", "EXECUTE", "MERGE", "DECLARE", "IF", "WHILE",
                              "TRUNCATE", "OPEN", "FETCH", "CLOSE", "DEALLOCATE"})
            if (t.kw(w)) return true;
        return false;
    }

    // fail() is [[noreturn]], so nothing is returned after it.
    std::string identifier() {
        const Token& t = peek();
        if (t.is(Tok::QuotedIdent) || (t.is(Tok::Ident) && !is_reserved(t))) {
            ++i_;
            return t.text;
        }
        fail();
    }
    // Identifiers that may also be keywords in this position (column names after a dot).
    std::string any_identifier() {
        const Token& t = peek();
        if (t.is(Tok::QuotedIdent) || t.is(Tok::Ident)) {
            ++i_;
            return t.text;
        }
        fail();
    }

    // Parts are assigned from the right: name, then schema, then database, and four parts fail. A
    // doubled dot leaves an empty part, so tempdb..#t gives database tempdb, an empty schema and
    // the name #t.
    ObjectName object_name() {
        std::vector<std::string> parts{any_identifier()};
        while (peek().op(".")) {
            ++i_;
            if (peek().op(".")) {  // tempdb..#t: the empty schema
                parts.emplace_back();
                continue;
            }
            parts.push_back(any_identifier());
        }
        ObjectName n;
        if (parts.size() > 3) fail();
        n.name = parts.back();
        if (parts.size() >= 2) n.schema = parts[parts.size() - 2];
        if (parts.size() == 3) n.database = parts[0];
        return n;
    }

    // ---- statements ----

    // One statement with its source text; nested statements of IF, WHILE and
    // BEGIN ... END keep their own texts (fault injection matches on them).
    Statement statement_with_text() {
        // Leading semicolons are skipped so that the text starts at the statement's first word.
        while (accept_op(";")) {
        }
        size_t start = peek().pos;
        Statement st = hinted_statement();
        st.text = sql_.substr(start, peek().pos - start);
        return st;
    }

    // A statement with the lock hints its tables carry.
    Statement hinted_statement() {
        // The Nested guard counts statement nesting against the same limit as expressions. The
        // flag is cleared before the statement and restored after it, so hints read in a nested IF
        // or block statement mark only that statement, not the one around it.
        Nested level(depth_);
        bool outer = update_locks_;
        update_locks_ = false;
        Statement st = statement();
        st.update_locks = update_locks_;
        update_locks_ = outer;
        return st;
    }

    // Called after BEGIN has been consumed. It reads statements up to and including END; reaching
    // the end of the text first fails.
    Statement block() {
        Statement b{StmtKind::Block};
        for (;;) {
            while (accept_op(";")) {
            }
            if (accept_kw("END")) return b;
            if (peek().is(Tok::End)) fail();
            b.body.push_back(statement_with_text());
        }
    }

    // The statement governed by IF, ELSE or WHILE.
    Statement controlled() {
        // BEGIN TRAN and BEGIN TRANSACTION are transaction statements, not blocks. A block's text
        // runs from BEGIN through END.
        if (peek().kw("BEGIN") && !peek(1).kw("TRAN") && !peek(1).kw("TRANSACTION")) {
            size_t start = peek().pos;
            ++i_;
            Statement b = block();
            b.text = sql_.substr(start, peek().pos - start);
            return b;
        }
        return statement_with_text();
    }

    Statement declare() {
        expect_kw("DECLARE");
        // Without an @variable after DECLARE, this is a cursor: name CURSOR [options] FOR query.
        // The listed options may come in any number and order and are not kept.
        if (!peek().is(Tok::Variable)) {
            Statement s{StmtKind::DeclareCursor};
            s.name = identifier();
            expect_kw("CURSOR");
            while (accept_kw("LOCAL") || accept_kw("FAST_FORWARD") || accept_kw("FORWARD_ONLY") ||
                   accept_kw("READ_ONLY") || accept_kw("STATIC")) {
            }
            expect_kw("FOR");
            s.select = with_statement_select().select;
            return s;
        }
        Statement s{StmtKind::Declare};
        do {
            if (!peek().is(Tok::Variable)) fail();
            // One DECLARE may hold several variables, each with an optional AS and an optional =
            // initial value. Names are stored upper-case.
            VariableDecl d;
            d.name = upper(next().text);
            accept_kw("AS");
            d.type = type_name();
            if (accept_op("=")) d.init = expr();
            s.declarations.push_back(std::move(d));
        } while (accept_op(","));
        return s;
    }

    Statement cursor_statement() {
        // statement() calls this only for OPEN, FETCH, CLOSE or DEALLOCATE, so any other first
        // word here means FETCH. Only FETCH NEXT FROM is read, and only FETCH takes INTO with a
        // list of variables, stored upper-case in columns.
        const Token& t = next();
        Statement s{t.kw("OPEN") ? StmtKind::OpenCursor : t.kw("CLOSE") ? StmtKind::CloseCursor
                    : t.kw("DEALLOCATE") ? StmtKind::DeallocateCursor : StmtKind::FetchCursor};
        if (s.kind == StmtKind::FetchCursor) {
            expect_kw("NEXT");
            expect_kw("FROM");
        }
        s.name = identifier();
        if (s.kind == StmtKind::FetchCursor && accept_kw("INTO")) {
            do {
                if (!peek().is(Tok::Variable)) fail();
                s.columns.push_back(upper(next().text));
            } while (accept_op(","));
        }
        return s;
    }

    // SET a = x, b = y of UPDATE and of a MERGE clause.
    std::vector<std::pair<std::string, ExprP>> set_list() {
        std::vector<std::pair<std::string, ExprP>> set;
        do {
            // A multi-part target such as t.col keeps only its last part; the right side is a full
            // expression.
            std::vector<std::string> parts{identifier()};
            while (accept_op(".")) parts.push_back(any_identifier());
            expect_op("=");
            set.emplace_back(parts.back(), expr());
        } while (accept_op(","));
        return set;
    }

    // OUTPUT items [INTO target [(columns)]]
    std::shared_ptr<OutputClause> output_clause() {
        // Returns null when there is no OUTPUT, so callers test the pointer.
        if (!accept_kw("OUTPUT")) return nullptr;
        auto out = std::make_shared<OutputClause>();
        do {
            SelectItem item;
            const Token& t = peek();
            // INSERTED.* and DELETED.* become star items with the qualifier upper-cased. Any other
            // item may take an alias after AS, or a quoted name or non-reserved word without AS.
            if ((t.kw("INSERTED") || t.kw("DELETED")) && peek(1).op(".") && peek(2).op("*")) {
                item.star = true;
                item.star_qualifier = upper(t.text);
                i_ += 3;
            } else {
                item.expr = expr();
                if (accept_kw("AS")) item.alias = any_identifier();
                else if (peek().is(Tok::QuotedIdent) || (peek().is(Tok::Ident) && !is_reserved(peek())))
                    item.alias = next().text;
            }
            out->items.push_back(std::move(item));
        } while (accept_op(","));
        if (accept_kw("INTO")) {
            out->into = true;
            out->target = object_name();
            if (accept_op("(")) {
                do out->columns.push_back(identifier());
                while (accept_op(","));
                expect_op(")");
            }
        }
        return out;
    }

    // The USING source goes into `from` and the ON condition into `where`, followed by one or more
    // WHEN clauses, an optional OUTPUT and an optional OPTION.
    Statement merge() {
        expect_kw("MERGE");
        accept_kw("INTO");
        Statement s{StmtKind::Merge};
        s.target = object_name();
        table_hints();
        if (accept_kw("AS")) s.target_alias = identifier();
        else if (peek().is(Tok::QuotedIdent) || (peek().is(Tok::Ident) && !is_reserved(peek())))
            s.target_alias = next().text;
        expect_kw("USING");
        s.from = from_clause();
        expect_kw("ON");
        s.where = expr();
        while (accept_kw("WHEN")) {
            MergeClause c;
            if (accept_kw("NOT")) {
                expect_kw("MATCHED");
                // NOT MATCHED alone means BY TARGET.
                c.when = MergeWhen::NotMatchedByTarget;
                if (accept_kw("BY")) {
                    if (accept_kw("SOURCE")) c.when = MergeWhen::NotMatchedBySource;
                    else expect_kw("TARGET");
                }
            } else {
                expect_kw("MATCHED");
            }
            if (accept_kw("AND")) c.condition = expr();
            expect_kw("THEN");
            // The clause's kind fixes its action: NOT MATCHED [BY TARGET] must INSERT, while
            // MATCHED and NOT MATCHED BY SOURCE take DELETE or UPDATE SET.
            if (c.when == MergeWhen::NotMatchedByTarget) {
                expect_kw("INSERT");
                c.action = MergeAction::Insert;
                if (accept_kw("DEFAULT")) {
                    expect_kw("VALUES");
                    c.default_values = true;
                } else {
                    if (accept_op("(")) {
                        do c.columns.push_back(identifier());
                        while (accept_op(","));
                        expect_op(")");
                    }
                    expect_kw("VALUES");
                    c.values = value_row();
                }
            } else if (accept_kw("DELETE")) {
                c.action = MergeAction::Delete;
            } else {
                expect_kw("UPDATE");
                expect_kw("SET");
                c.set = set_list();
            }
            s.merge_clauses.push_back(std::move(c));
        }
        if (s.merge_clauses.empty()) fail();
        s.output = output_clause();
        option_clause();
        // The ';' is only looked at, not consumed, so batch() still sees it as the separator. A
        // MERGE ended by the end of the text or by another statement fails with 10713.
        if (!peek().op(";"))
            throw TsqlError(10713, "42000", "A MERGE statement must be terminated by a semi-colon (;).", 15);
        return s;
    }

    Statement statement() {
        // Dispatches on the first token. BEGIN followed by TRAN or TRANSACTION passes the block
        // test and reaches the transaction branch further down.
        const Token& t = peek();
        if (t.kw("DECLARE")) return declare();
        if (t.kw("OPEN") || t.kw("FETCH") || t.kw("CLOSE") || t.kw("DEALLOCATE")) return cursor_statement();
        if (t.kw("MERGE")) return merge();
        if (t.kw("IF") || t.kw("WHILE")) {
            Statement s{t.kw("IF") ? StmtKind::If : StmtKind::While};
            ++i_;
            s.where = expr();
            s.body.push_back(controlled());
            if (s.kind == StmtKind::If) {
                // Semicolons between the IF's statement and ELSE are passed over only when an ELSE
                // follows; otherwise the cursor is put back so that batch() sees them.
                size_t save = i_;
                while (accept_op(";")) {
                }
                if (accept_kw("ELSE")) s.else_body.push_back(controlled());
                else i_ = save;
            }
            return s;
        }
        if (t.kw("BEGIN") && !peek(1).kw("TRAN") && !peek(1).kw("TRANSACTION")) {
            ++i_;
            return block();
        }
        if (t.kw("SELECT") || t.kw("WITH")) return with_statement();
        if (t.kw("INSERT")) return insert({});
        if (t.kw("UPDATE")) return update();
        if (t.kw("DELETE")) return delete_stmt();
        if (t.kw("CREATE")) return create();
        if (t.kw("DROP")) {
            ++i_;
            expect_kw("TABLE");
            Statement s{StmtKind::DropTable};
            s.target = object_name();
            return s;
        }
        if (t.kw("ALTER")) {
            // ALTER TABLE t ADD c type [COLLATE x] [NULL], DROP COLUMN a, b,
            // [WITH CHECK] CHECK / NOCHECK CONSTRAINT ALL; nothing else.
            ++i_;
            expect_kw("TABLE");
            // The kind starts as AlterTableAdd and changes once DROP or a CHECK form is seen.
            Statement s{StmtKind::AlterTableAdd};
            s.target = object_name();
            if (accept_kw("DROP")) {
                s.kind = StmtKind::AlterTableDropColumn;
                expect_kw("COLUMN");
                do s.columns.push_back(identifier());
                while (accept_op(","));
                return s;
            }
            if (peek().kw("WITH") || peek().kw("CHECK") || peek().kw("NOCHECK")) {
                s.kind = StmtKind::AlterTableCheck;
                if (accept_kw("WITH")) {
                    expect_kw("CHECK");
                    s.unique = true;
                }
                s.on = accept_kw("CHECK");
                if (!s.on) expect_kw("NOCHECK");
                expect_kw("CONSTRAINT");
                expect_kw("ALL");
                return s;
            }
            expect_kw("ADD");
            ColumnDef col;
            col.name = identifier();
            col.type = type_name();
            if (accept_kw("COLLATE")) col.collation = any_identifier();
            // NULL after the type is accepted and not stored.
            accept_kw("NULL");
            check_column_type(col, 1);
            s.column_defs.push_back(std::move(col));
            return s;
        }
        if (t.kw("SET")) return set_option();
        if (t.kw("TRUNCATE")) {
            ++i_;
            expect_kw("TABLE");
            Statement s{StmtKind::Truncate};
            s.target = object_name();
            return s;
        }
        if (t.kw("BEGIN")) {
            ++i_;
            if (!accept_kw("TRAN") && !accept_kw("TRANSACTION")) fail();
            Statement s{StmtKind::BeginTran};
            // BEGIN TRAN takes only a bare name, while COMMIT, ROLLBACK and SAVE also take a
            // quoted one, and only after TRAN or TRANSACTION.
            if (peek().is(Tok::Ident) && !is_reserved(peek())) s.name = next().text;
            return s;
        }
        if (t.kw("COMMIT") || t.kw("ROLLBACK") || t.kw("SAVE")) {
            StmtKind k = t.kw("COMMIT") ? StmtKind::CommitTran : t.kw("SAVE") ? StmtKind::SaveTran : StmtKind::RollbackTran;
            ++i_;
            bool tran = accept_kw("TRAN") || accept_kw("TRANSACTION");
            // SAVE needs both TRAN and a name; COMMIT or ROLLBACK on its own is accepted.
            if (k == StmtKind::SaveTran && !tran) fail();
            Statement s{k};
            if (tran && (peek().is(Tok::QuotedIdent) || (peek().is(Tok::Ident) && !is_reserved(peek()))))
                s.name = next().text;
            if (k == StmtKind::SaveTran && s.name.empty()) fail();
            return s;
        }
        if (t.kw("EXEC") || t.kw("EXECUTE")) return exec();
        fail();
    }

    Statement with_statement() {
        // CTEs are read first and attached to what follows. INSERT receives them, MERGE and DELETE
        // are taken only when there are some, and otherwise a SELECT must follow, with OPTION
        // setting its force_order.
        std::vector<Cte> ctes;
        if (accept_kw("WITH")) {
            do {
                Cte c;
                c.name = identifier();
                if (accept_op("(")) {
                    do c.columns.push_back(identifier());
                    while (accept_op(","));
                    expect_op(")");
                }
                expect_kw("AS");
                expect_op("(");
                c.query = nested_select();
                expect_op(")");
                ctes.push_back(std::move(c));
            } while (accept_op(","));
        }
        if (peek().kw("INSERT")) return insert(std::move(ctes));
        if (peek().kw("MERGE") && !ctes.empty()) {
            Statement m = merge();
            m.ctes = std::move(ctes);
            return m;
        }
        if (peek().kw("DELETE") && !ctes.empty()) {
            Statement d = delete_stmt();
            d.ctes = std::move(ctes);
            return d;
        }
        if (!peek().kw("SELECT")) fail();
        Statement s{StmtKind::Select};
        s.select = select();
        s.select->ctes = std::move(ctes);
        s.select->force_order = option_clause();
        return s;
    }

    // OPTION (hints): whether they say FORCE ORDER. The others change no result and are passed
    // over, but only SQL Server's own: a name it does not know is a syntax error there.
    bool option_clause() {
        if (!accept_kw("OPTION")) return false;
        expect_op("(");
        bool force_order = false;
        // query_hint is called first so that every hint is still read after FORCE ORDER has been
        // seen.
        do force_order = query_hint() || force_order;
        while (accept_op(","));
        expect_op(")");
        return force_order;
    }

    // One query hint; whether it is FORCE ORDER.
    bool query_hint() {
        // Each entry gives one or two words and the argument that follows. Number means a number
        // token, EqualsNumber '=' then a number, Parenthesised a balanced (...) run skipped token
        // by token, UnknownOrParenthesised UNKNOWN or such a run, String a string literal, and
        // Keyword SIMPLE or FORCED. The first matching entry wins; if none matches, the hint
        // fails.
        enum Argument { None, Number, EqualsNumber, Parenthesised, UnknownOrParenthesised, String, Keyword };
        struct Hint {
            const char* first;
            const char* second;  // nullptr: a one-word hint
            Argument argument;
        };
        static const Hint kHints[] = {
            {"HASH", "GROUP", None},       {"ORDER", "GROUP", None},         {"CONCAT", "UNION", None},
            {"HASH", "UNION", None},       {"MERGE", "UNION", None},         {"LOOP", "JOIN", None},
            {"MERGE", "JOIN", None},       {"HASH", "JOIN", None},           {"EXPAND", "VIEWS", None},
            {"FORCE", "ORDER", None},      {"KEEP", "PLAN", None},           {"KEEPFIXED", "PLAN", None},
            {"ROBUST", "PLAN", None},      {"RECOMPILE", nullptr, None},     {"NO_PERFORMANCE_SPOOL", nullptr, None},
            {"IGNORE_NONCLUSTERED_COLUMNSTORE_INDEX", nullptr, None},        {"FAST", nullptr, Number},
            {"MAXDOP", nullptr, Number},   {"MAXRECURSION", nullptr, Number}, {"QUERYTRACEON", nullptr, Number},
            {"MAX_GRANT_PERCENT", nullptr, EqualsNumber}, {"MIN_GRANT_PERCENT", nullptr, EqualsNumber},
            {"OPTIMIZE", "FOR", UnknownOrParenthesised},  {"USE", "HINT", Parenthesised},
            {"USE", "PLAN", String},       {"TABLE", "HINT", Parenthesised}, {"PARAMETERIZATION", nullptr, Keyword},
        };
        for (const Hint& h : kHints) {
            if (!peek().kw(h.first) || (h.second && !peek(1).kw(h.second))) continue;
            i_ += h.second ? 2 : 1;
            switch (h.argument) {
                case None: break;
                case EqualsNumber: expect_op("="); [[fallthrough]];
                case Number:
                    if (!next().is(Tok::Number)) fail();
                    break;
                case UnknownOrParenthesised:
                    if (accept_kw("UNKNOWN")) break;
                    [[fallthrough]];
                case Parenthesised: {
                    expect_op("(");
                    for (int depth = 1; depth > 0;) {
                        const Token& t = next();
                        if (t.is(Tok::End)) fail();
                        if (t.op("(")) ++depth;
                        if (t.op(")")) --depth;
                    }
                    break;
                }
                case String: {
                    const Token& t = next();
                    if (!t.is(Tok::String) && !t.is(Tok::NString)) fail();
                    break;
                }
                case Keyword:
                    if (!accept_kw("SIMPLE") && !accept_kw("FORCED")) fail();
                    break;
            }
            // Only the FORCE ORDER entry has FORCE as its first word.
            return std::string(h.first) == "FORCE";
        }
        fail();
    }

    Statement insert(std::vector<Cte> ctes) {
        expect_kw("INSERT");
        accept_kw("INTO");
        Statement s{StmtKind::Insert};
        s.target = object_name();
        // A '(' after the target is a column list unless SELECT or WITH follows it, in which case
        // it opens a parenthesised query.
        if (peek().op("(") && !peek(1).kw("SELECT") && !peek(1).kw("WITH")) {
            ++i_;
            do s.columns.push_back(identifier());
            while (accept_op(","));
            expect_op(")");
        }
        if (accept_kw("VALUES")) {
            do s.values.push_back(value_row());
            while (accept_op(","));
            // Example: 1000 rows pass, and 1001 fail with 10738.
            if (s.values.size() > kMaxValuesRows)
                throw TsqlError(10738, "42000",
                                "The number of row value expressions in the INSERT statement exceeds the maximum "
                                "allowed number of 1000 row values.",
                                15);
        } else if (accept_kw("DEFAULT")) {
            expect_kw("VALUES");
            s.default_values = true;
        } else if (peek().kw("SELECT") || peek().kw("WITH") || peek().op("(")) {
            Statement inner = with_statement_select();
            s.select = std::move(inner.select);
        } else {
            fail();
        }
        // The statement's CTEs are put ahead of the query's own. With VALUES or DEFAULT VALUES
        // there is no query to attach them to, so a WITH there fails.
        if (s.select)
            for (auto& c : ctes) s.select->ctes.insert(s.select->ctes.begin(), std::move(c));
        else if (!ctes.empty())
            fail();
        // OPTION (FORCE ORDER) marks the query. With VALUES the clause is read and dropped.
        if (option_clause() && s.select) s.select->force_order = true;
        return s;
    }

    Statement with_statement_select() {
        // Used where only a query may stand, as a cursor's or INSERT's source; a WITH leading to
        // INSERT, MERGE or DELETE fails here.
        if (peek().kw("WITH")) {
            Statement w = with_statement();
            if (w.kind != StmtKind::Select) fail();
            return w;
        }
        Statement s{StmtKind::Select};
        s.select = select();
        return s;
    }

    // "(" expr, ... ")" of a VALUES list.
    std::vector<ExprP> value_row() {
        expect_op("(");
        std::vector<ExprP> row;
        do row.push_back(expr());
        while (accept_op(","));
        expect_op(")");
        return row;
    }

    // [TOP (n)] [FROM] target [WITH (hints)], as UPDATE and DELETE begin.
    void dml_target(Statement& s, bool from_word) {
        // TOP without parentheses takes only a literal. PERCENT is refused for UPDATE and DELETE,
        // unlike SELECT.
        if (accept_kw("TOP")) s.top = top_value();
        if (peek().kw("PERCENT")) fail();
        // DELETE may write FROM before the target; UPDATE passes false.
        if (from_word) accept_kw("FROM");
        s.target = object_name();
        table_hints();
    }

    // [FROM ...] [WHERE ...] [OPTION (...)], as UPDATE and DELETE end.
    Statement dml_tail(Statement s) {
        // An OPTION clause is read and not kept for UPDATE and DELETE.
        if (accept_kw("FROM")) s.from = from_clause();
        if (accept_kw("WHERE")) s.where = expr();
        option_clause();
        return s;
    }

    Statement update() {
        expect_kw("UPDATE");
        Statement s{StmtKind::Update};
        dml_target(s, false);
        expect_kw("SET");
        s.set = set_list();
        // In UPDATE, OUTPUT comes after SET and before FROM.
        s.output = output_clause();
        return dml_tail(std::move(s));
    }

    Statement delete_stmt() {
        expect_kw("DELETE");
        Statement s{StmtKind::Delete};
        dml_target(s, true);
        return dml_tail(std::move(s));
    }

    Statement set_option() {
        expect_kw("SET");
        Statement s{StmtKind::SetOption};
        // SET @x = expr becomes SetVariable with the upper-cased name in set[0], and
        // IDENTITY_INSERT names a table followed by ON or OFF.
        if (peek().is(Tok::Variable)) {
            s.kind = StmtKind::SetVariable;
            std::string name = upper(next().text);
            expect_op("=");
            s.set.emplace_back(name, expr());
            return s;
        }
        if (accept_kw("IDENTITY_INSERT")) {
            s.kind = StmtKind::SetIdentityInsert;
            s.target = object_name();
            if (accept_kw("ON")) s.on = true;
            else expect_kw("OFF");
            return s;
        }
        if (peek().kw("TRANSACTION")) {
            ++i_;
            expect_kw("ISOLATION");
            expect_kw("LEVEL");
            s.name = "TRANSACTION ISOLATION LEVEL";
            while (peek().is(Tok::Ident) && !starts_statement(peek())) s.value += upper(next().text) + " ";
            return s;
        }
        static const char* const options[] = {"NOCOUNT", "XACT_ABORT", "DEADLOCK_PRIORITY", "ANSI_NULLS",
                                               "QUOTED_IDENTIFIER", "LOCK_TIMEOUT", "SHOWPLAN_TEXT"};
        for (const char* o : options) {
            if (accept_kw(o)) {
                s.name = o;
                const Token& v = next();
                // The other options take one word or number, or a minus followed by a number,
                // which is stored joined: DEADLOCK_PRIORITY -5 gives "-5". on is true only for ON.
                if (!(v.is(Tok::Ident) || v.is(Tok::Number) || (v.op("-") && peek().is(Tok::Number)))) fail();
                s.value = v.op("-") ? "-" + next().text : upper(v.text);
                s.on = s.value == "ON";
                return s;
            }
        }
        fail();
    }

    Statement exec() {
        // The first ++i_ skips EXEC or EXECUTE. End, ';' or a statement word right after the name
        // means there are no arguments.
        ++i_;
        Statement s{StmtKind::Exec};
        s.target = object_name();
        if (peek().is(Tok::End) || peek().op(";") || starts_statement(peek())) return s;
        do {
            ExecArg a;
            // @name = value is a named argument whose name keeps its case as written. OUTPUT or
            // OUT after a value marks it.
            if (peek().is(Tok::Variable) && peek(1).op("=")) {
                a.name = next().text;
                ++i_;
            }
            a.value = expr();
            if (accept_kw("OUTPUT") || accept_kw("OUT")) a.output = true;
            s.exec_args.push_back(std::move(a));
        } while (accept_op(","));
        return s;
    }

    // ---- DDL ----

    Statement create() {
        expect_kw("CREATE");
        // SCHEMA reads an AUTHORIZATION owner and drops it. Any word other than SCHEMA or TABLE
        // leads to an index: [UNIQUE] [CLUSTERED|NONCLUSTERED] INDEX name ON table (columns
        // [ASC|DESC]), with CLUSTERED not kept.
        if (accept_kw("SCHEMA")) {
            Statement s{StmtKind::CreateSchema};
            s.name = identifier();
            if (accept_kw("AUTHORIZATION")) identifier();
            return s;
        }
        if (accept_kw("TABLE")) return create_table();
        Statement s{StmtKind::CreateIndex};
        s.unique = accept_kw("UNIQUE");
        if (!accept_kw("CLUSTERED")) accept_kw("NONCLUSTERED");
        expect_kw("INDEX");
        s.name = identifier();
        expect_kw("ON");
        s.target = object_name();
        expect_op("(");
        do {
            std::string c = identifier();
            bool desc = accept_kw("DESC");
            if (!desc) accept_kw("ASC");
            s.index_columns.emplace_back(c, desc);
        } while (accept_op(","));
        expect_op(")");
        return s;
    }

    int referential_action() {
        if (accept_kw("CASCADE")) return 1;
        if (accept_kw("NO")) {
            expect_kw("ACTION");
            return 0;
        }
        // Any word here other than CASCADE or NO must be SET NULL or SET DEFAULT, or the statement
        // fails.
        expect_kw("SET");
        if (accept_kw("NULL")) return 2;
        expect_kw("DEFAULT");
        return 3;
    }

    void references(ConstraintDef& c) {
        expect_kw("REFERENCES");
        c.ref_table = object_name();
        if (accept_op("(")) {
            do c.ref_columns.push_back(identifier());
            while (accept_op(","));
            expect_op(")");
        }
        // ON DELETE and ON UPDATE may come in either order; a repeated one overwrites the earlier
        // value.
        while (peek().kw("ON")) {
            ++i_;
            if (accept_kw("DELETE")) c.on_delete = referential_action();
            else if (accept_kw("UPDATE")) c.on_update = referential_action();
            else fail();
        }
    }

    void column_list(ConstraintDef& c) {
        expect_op("(");
        do {
            c.columns.push_back(identifier());
            bool desc = accept_kw("DESC");
            if (!desc) accept_kw("ASC");
            // descending stays parallel to columns, with one flag per name.
            c.descending.push_back(desc);
        } while (accept_op(","));
        expect_op(")");
    }

    // A constraint after CONSTRAINT name or at column level; false if none follows.
    bool constraint_body(ConstraintDef& c, const std::string& column) {
        // A column-level REFERENCES takes its own column as the single key column, and a CHECK
        // records that column, which is empty at table level. PRIMARY KEY and UNIQUE take a column
        // list if one follows, otherwise the column; at table level the list is required.
        if (accept_kw("PRIMARY")) {
            expect_kw("KEY");
            c.kind = ConstraintKind::PrimaryKey;
        } else if (accept_kw("UNIQUE")) {
            c.kind = ConstraintKind::Unique;
        } else if (peek().kw("FOREIGN") || peek().kw("REFERENCES")) {
            c.kind = ConstraintKind::ForeignKey;
            if (accept_kw("FOREIGN")) {
                expect_kw("KEY");
                column_list(c);
            } else {
                c.columns = {column};
            }
            references(c);
            return true;
        } else if (accept_kw("CHECK")) {
            c.kind = ConstraintKind::Check;
            expect_op("(");
            c.check = expr();
            expect_op(")");
            c.column = column;
            return true;
        } else {
            return false;
        }
        // CLUSTERED and NONCLUSTERED are read and dropped.
        if (!accept_kw("CLUSTERED")) accept_kw("NONCLUSTERED");
        if (peek().op("(")) column_list(c);
        else if (!column.empty()) c.columns = {column}, c.descending = {false};
        else fail();
        return true;
    }

    Statement create_table() {
        Statement s{StmtKind::CreateTable};
        s.target = object_name();
        // A #temp name longer than 116 UTF-16 units fails with 193.
        if (s.target.temp() && utf16_length(s.target.name) > kMaxTempTableName)
            throw TsqlError(193, "42000",
                            "The object or column name starting with '" + s.target.name +
                                "' is too long. The maximum length is 116 characters.",
                            15);
        expect_op("(");
        do {
            // Table-level constraints are recognised by their first word. A column's own
            // constraints go into the same constraints list.
            if (peek().kw("CONSTRAINT") || peek().kw("PRIMARY") || peek().kw("UNIQUE") || peek().kw("FOREIGN") ||
                peek().kw("CHECK")) {
                ConstraintDef c;
                if (accept_kw("CONSTRAINT")) c.name = identifier();
                if (!constraint_body(c, "")) fail();
                s.constraints.push_back(std::move(c));
                continue;
            }
            ColumnDef col;
            col.name = identifier();
            col.type = type_name();
            // Column options may come in any order and may repeat, with a later one overwriting an
            // earlier one. The loop ends at the first word that is none of them.
            for (;;) {
                if (accept_kw("COLLATE")) {
                    col.collation = any_identifier();
                } else if (accept_kw("IDENTITY")) {
                    col.identity = true;
                    if (accept_op("(")) {
                        col.identity_seed = signed_integer();
                        expect_op(",");
                        col.identity_increment = signed_integer();
                        expect_op(")");
                    }
                } else if (accept_kw("NOT")) {
                    expect_kw("NULL");
                    col.nullable = false;
                } else if (accept_kw("NULL")) {
                    col.nullable = true;
                } else {
                    // CONSTRAINT name may name either a DEFAULT or a constraint. A name with
                    // nothing recognised after it fails, while an unrecognised word without a name
                    // ends the column.
                    std::string cname;
                    if (accept_kw("CONSTRAINT")) cname = identifier();
                    if (accept_kw("DEFAULT")) {
                        col.default_value = default_expr();
                        col.default_name = cname;
                        continue;
                    }
                    ConstraintDef c;
                    c.name = cname;
                    if (!constraint_body(c, col.name)) {
                        if (!cname.empty()) fail();
                        break;
                    }
                    s.constraints.push_back(std::move(c));
                }
            }
            check_column_type(col, s.column_defs.size() + 1);
            // Tested before push_back, so the 1025th column is the one that fails.
            if (s.column_defs.size() == kMaxColumns)
                throw TsqlError(1702, "42000",
                                "CREATE TABLE failed because column '" + col.name + "' in table '" + s.target.name +
                                    "' exceeds the maximum of 1024 columns.");
            s.column_defs.push_back(std::move(col));
        } while (accept_op(","));
        expect_op(")");
        return s;
    }

    // unary reads a signed literal, a function call or a parenthesised expression, but no binary
    // operator at the top level, so DEFAULT 1 + 1 ends the default after the first 1.
    ExprP default_expr() {
        // DEFAULT takes a constant expression; parenthesised forms are the usual spelling.
        return unary();
    }

    // An optional minus, then a number token converted with std::stoll.
    long long signed_integer() {
        bool neg = accept_op("-");
        const Token& t = next();
        if (!t.is(Tok::Number)) fail();
        long long v = std::stoll(t.text);
        return neg ? -v : v;
    }

    // `cast`: CAST and CONVERT give a string type without a length 30, declarations 1.
    TsqlType type_name(bool cast = false) {
        // The type name may be quoted or bare, reserved or not; DOUBLE PRECISION becomes float.
        std::string name = peek().is(Tok::QuotedIdent) || peek().is(Tok::Ident) ? next().text : (fail(), "");
        if (strcasecmp(name.c_str(), "double") == 0 && accept_kw("PRECISION")) name = "float";
        // -2 marks an argument that was not written and -1 marks MAX; both are passed to make_type
        // as they are.
        int a1 = -2, a2 = -2;
        if (accept_op("(")) {
            if (accept_kw("MAX")) a1 = -1;
            else a1 = static_cast<int>(signed_integer());
            if (accept_op(",")) a2 = static_cast<int>(signed_integer());
            expect_op(")");
        }
        TsqlType t = make_type(name, a1, a2);
        // Example: CAST(x AS varchar) gets length 30; sysname keeps the length make_type gives it.
        if (cast && a1 == -2 && (t.is_text() || t.is_binary()) && t.name != "sysname") t.length = 30;
        // An unknown type name fails with 2715 once make_type reports the type as not valid.
        if (!t.valid()) throw TsqlError(2715, "42000", "Column, parameter, or variable #1: Cannot find data type " + name + ".", 16);
        return t;
    }

    // ---- queries ----

    ExprP top_value() {
        // TOP (expr) takes any expression. Only a literal negative number is refused here, because
        // unary folds -1 into one Number: TOP (-1) fails with 1014.
        if (accept_op("(")) {
            ExprP e = expr();
            expect_op(")");
            if (e->kind == ExprKind::Number && e->text[0] == '-') throw invalid_top();
            return e;
        }
        // Without parentheses only a literal: a parameter or variable there is a syntax error.
        const Token& t = next();
        if (t.is(Tok::Number)) return leaf(ExprKind::Number, t.text);
        // Stepping back puts the cursor on the offending token, so fail() names it.
        --i_;
        fail();
    }

    // A query inside another (a derived table, a subquery, a CTE): its ORDER BY only chooses
    // the rows of a TOP.
    SelectP nested_select() {
        SelectP s = select();
        // ORDER BY is allowed with OFFSET, or in a single-core query with TOP; a TOP in one of
        // several combined cores does not count.
        if (!s->order_by.empty() && !s->offset && !(s->cores.size() == 1 && s->cores[0].top))
            throw TsqlError(1033, "42000", "The ORDER BY clause is invalid in views, inline functions, derived tables, "
                                           "subqueries, and common table expressions, unless TOP, OFFSET or FOR XML "
                                           "is also specified.", 15);
        return s;
    }

    SelectP select() {
        // Cores are read left to right with one set_ops entry between each pair, so set_ops holds
        // one entry fewer than cores. No precedence among UNION, EXCEPT and INTERSECT is built.
        // ORDER BY and OFFSET belong to the whole query, after the last core.
        Nested level(depth_);
        auto s = std::make_unique<Select>();
        s->cores.push_back(select_core());
        for (;;) {
            if (accept_kw("UNION")) s->set_ops.push_back(accept_kw("ALL") ? "UNION ALL" : "UNION");
            else if (accept_kw("EXCEPT")) s->set_ops.push_back("EXCEPT");
            else if (accept_kw("INTERSECT")) s->set_ops.push_back("INTERSECT");
            else break;
            s->cores.push_back(select_core());
        }
        if (accept_kw("ORDER")) {
            expect_kw("BY");
            do {
                OrderItem o;
                o.expr = expr();
                if (accept_kw("DESC")) o.desc = true;
                else accept_kw("ASC");
                s->order_by.push_back(std::move(o));
            } while (accept_op(","));
            if (accept_kw("OFFSET")) offset_fetch(*s);
        }
        return s;
    }

    // OFFSET n {ROW|ROWS} [FETCH {FIRST|NEXT} m {ROW|ROWS} ONLY], after ORDER BY.
    void offset_fetch(Select& s) {
        // A TOP in any core fails with 10741. Only literal numbers are checked: a negative OFFSET
        // fails with 10742, and a FETCH of a negative or all-zero number fails with 10744. ROW and
        // ROWS are interchangeable, as are FIRST and NEXT.
        if (std::any_of(s.cores.begin(), s.cores.end(), [](const SelectCore& c) { return c.top != nullptr; }))
            throw TsqlError(10741, "42000", "A TOP can not be used in the same query or sub-query as a OFFSET.", 15);
        auto rows_word = [&] {
            if (!accept_kw("ROWS")) expect_kw("ROW");
        };
        s.offset = expr();
        if (s.offset->kind == ExprKind::Number && s.offset->text[0] == '-') throw negative_offset();
        rows_word();
        if (!accept_kw("FETCH")) return;
        if (!accept_kw("NEXT")) expect_kw("FIRST");
        s.fetch = expr();
        // Example: FETCH NEXT 00 ROWS has only zeros and fails, while 10 passes.
        if (s.fetch->kind == ExprKind::Number &&
            (s.fetch->text[0] == '-' || s.fetch->text.find_first_not_of('0') == std::string::npos))
            throw no_rows_to_fetch();
        rows_word();
        expect_kw("ONLY");
    }

    SelectCore select_core() {
        // A core may sit in its own parentheses, as in (SELECT ...) UNION (SELECT ...); the ')' is
        // expected after HAVING.
        bool paren = accept_op("(");
        expect_kw("SELECT");
        SelectCore c;
        if (accept_kw("DISTINCT")) c.distinct = true;
        else accept_kw("ALL");
        if (accept_kw("TOP")) {
            c.top = top_value();
            c.top_percent = accept_kw("PERCENT");
        }
        do c.items.push_back(select_item());
        while (accept_op(","));
        if (accept_kw("FROM")) c.from = from_clause();
        if (accept_kw("WHERE")) c.where = expr();
        if (accept_kw("GROUP")) {
            expect_kw("BY");
            do c.group_by.push_back(expr());
            while (accept_op(","));
        }
        if (accept_kw("HAVING")) c.having = expr();
        if (paren) expect_op(")");
        return c;
    }

    SelectItem select_item() {
        // The forms are tried in order: *, then q.* where q may be any identifier, reserved words
        // included, then @x = expr, whose name is upper-cased and which takes no alias, then an
        // expression. A string literal may serve as an alias, with or without AS.
        SelectItem it;
        if (accept_op("*")) {
            it.star = true;
            return it;
        }
        if ((peek().is(Tok::Ident) || peek().is(Tok::QuotedIdent)) && peek(1).op(".") && peek(2).op("*")) {
            it.star = true;
            it.star_qualifier = next().text;
            i_ += 2;
            return it;
        }
        if (peek().is(Tok::Variable) && peek(1).op("=")) {
            it.assign = upper(next().text);
            ++i_;
            it.expr = expr();
            return it;
        }
        it.expr = expr();
        if (accept_kw("AS")) {
            it.alias = peek().is(Tok::String) ? next().text : any_identifier();
        } else if (peek().is(Tok::QuotedIdent) || peek().is(Tok::String) ||
                   (peek().is(Tok::Ident) && !is_reserved(peek()))) {
            it.alias = next().text;
        }
        return it;
    }

    // Hints are read for the locks they ask for; the rest is SQL Server's business.
    void table_hints() {
        // The (...) run is skipped with its depth counted. Any UPDLOCK, XLOCK or TABLOCKX inside
        // sets the flag for the statement being read.
        if (peek().kw("WITH") && peek(1).op("(")) {
            i_ += 2;
            for (int depth = 1; depth > 0;) {
                const Token& t = next();
                if (t.is(Tok::End)) fail();
                if (t.op("(")) ++depth;
                if (t.op(")")) --depth;
                if (t.kw("UPDLOCK") || t.kw("XLOCK") || t.kw("TABLOCKX")) update_locks_ = true;
            }
        }
    }

    TableRefP table_factor() {
        Nested level(depth_);
        auto r = std::make_unique<TableRef>();
        // A '(' opens either a derived query, which must have an alias, or a parenthesised join
        // chain, which is returned as it is and takes no alias or hints.
        if (accept_op("(")) {
            if (peek().kw("SELECT") || peek().kw("WITH")) {
                r->derived = nested_select();
                expect_op(")");
            } else {
                TableRefP inner = from_clause();
                expect_op(")");
                return inner;
            }
        } else {
            r->object = object_name();
        }
        if (accept_kw("AS")) r->alias = identifier();
        else if (peek().is(Tok::QuotedIdent) || (peek().is(Tok::Ident) && !is_reserved(peek())))
            r->alias = next().text;
        table_hints();
        if (r->derived && r->alias.empty()) fail();
        return r;
    }

    // Tables separated by commas, each with the joins that follow it: a JOIN binds tighter than
    // a comma, so its ON sees only the tables of its own chain.
    TableRefP from_clause() {
        // Commas build left-deep Cross nodes: a, b, c becomes ((a, b), c).
        TableRefP left = joined_tables();
        while (accept_op(",")) {
            auto j = std::make_unique<TableRef>();
            j->join = JoinKind::Cross;
            j->left = std::move(left);
            j->right = joined_tables();
            left = std::move(j);
        }
        return left;
    }

    TableRefP joined_tables() {
        // Joins also fold left-deep: a JOIN b ON x JOIN c ON y gives ((a b) c). CROSS JOIN takes
        // no ON; every other kind requires one.
        TableRefP left = table_factor();
        for (;;) {
            JoinKind k;
            if (accept_kw("JOIN")) {
                k = JoinKind::Inner;
            } else if (accept_kw("INNER")) {
                expect_kw("JOIN");
                k = JoinKind::Inner;
            } else if (peek().kw("LEFT") || peek().kw("RIGHT") || peek().kw("FULL")) {
                k = peek().kw("LEFT") ? JoinKind::Left : peek().kw("RIGHT") ? JoinKind::Right : JoinKind::Full;
                ++i_;
                accept_kw("OUTER");
                expect_kw("JOIN");
            } else if (accept_kw("CROSS")) {
                expect_kw("JOIN");
                k = JoinKind::Cross;
            } else {
                return left;
            }
            auto j = std::make_unique<TableRef>();
            j->join = k;
            j->left = std::move(left);
            j->right = table_factor();
            if (k != JoinKind::Cross) {
                expect_kw("ON");
                j->on = expr();
            }
            left = std::move(j);
        }
    }

    // ---- expressions ----

    static ExprP leaf(ExprKind k, std::string text) {
        // Only kind and text are set; callers fill args, sub and the flags.
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->text = std::move(text);
        return e;
    }
    static ExprP binary(std::string op, ExprP a, ExprP b) {
        auto e = leaf(ExprKind::Binary, std::move(op));
        e->args.push_back(std::move(a));
        e->args.push_back(std::move(b));
        return e;
    }

    // A chain of terms joined by one of AND and OR, as a balanced tree: both are associative,
    // so the grouping changes no result, and a chain of thousands of terms nests only as deep
    // as its logarithm wherever the tree is walked or translated.
    static ExprP balanced(const char* op, std::vector<ExprP>& terms, size_t begin, size_t end) {
        // Example: four terms split 2 and 2, and five split 2 and 3, at middle = 2.
        if (end - begin == 1) return std::move(terms[begin]);
        size_t middle = begin + (end - begin) / 2;
        ExprP left = balanced(op, terms, begin, middle);
        return binary(op, std::move(left), balanced(op, terms, middle, end));
    }

    // Counts one level of nesting for as long as it lives.
    struct Nested {
        // The 257th level fails with 191. The destructor gives the level back on every exit from a
        // scope whose guard was built, including an exit by a thrown error.
        explicit Nested(int& depth) : depth_(depth) {
            if (++depth_ > kMaxNesting)
                throw TsqlError(191, "42000",
                                "Some part of your SQL statement is nested too deeply. Rewrite the query or break it "
                                "up into smaller queries.",
                                15);
        }
        ~Nested() { --depth_; }
        int& depth_;
    };

    ExprP expr() {
        // Each parenthesised expression, argument or subquery comes back through here and counts
        // one level.
        Nested level(depth_);
        return or_expr();
    }

    // OR binds more loosely than AND, and AND more loosely than NOT: a OR b AND c reads as a OR (b
    // AND c).
    ExprP or_expr() {
        std::vector<ExprP> terms;
        terms.push_back(and_expr());
        while (accept_kw("OR")) terms.push_back(and_expr());
        return balanced("OR", terms, 0, terms.size());
    }
    ExprP and_expr() {
        std::vector<ExprP> terms;
        terms.push_back(not_expr());
        while (accept_kw("AND")) terms.push_back(not_expr());
        return balanced("AND", terms, 0, terms.size());
    }
    ExprP not_expr() {
        // NOT NOT x nests, and each NOT counts one level.
        if (accept_kw("NOT")) {
            Nested level(depth_);
            auto e = leaf(ExprKind::Unary, "NOT");
            e->args.push_back(not_expr());
            return e;
        }
        return predicate();
    }

    ExprP predicate() {
        // At most one comparison or predicate follows an operand; comparisons do not chain.
        if (peek().kw("EXISTS")) {
            ++i_;
            expect_op("(");
            auto e = leaf(ExprKind::Exists, "EXISTS");
            e->sub = nested_select();
            expect_op(")");
            return e;
        }
        ExprP l = additive();
        // Token::op compares whole operators, so "<" never matches "<=". The forms != , !< and !>
        // are stored as <>, >= and <=.
        for (const char* op : {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"}) {
            if (accept_op(op)) {
                std::string o = op;
                if (o == "!=") o = "<>";
                if (o == "!<") o = ">=";
                if (o == "!>") o = "<=";
                // A comparison with every or some row of a subquery; SQL Server takes no list here.
                if ((peek().kw("ALL") || peek().kw("ANY") || peek().kw("SOME")) && peek(1).op("(")) {
                    auto e = leaf(ExprKind::Quantified, o);
                    e->all = next().kw("ALL");
                    expect_op("(");
                    // The subquery must start with SELECT or with ( SELECT; a list of values fails
                    // here.
                    if (!peek().kw("SELECT") && !(peek().op("(") && peek(1).kw("SELECT"))) fail();
                    e->sub = nested_select();
                    expect_op(")");
                    e->args.push_back(std::move(l));
                    return e;
                }
                return binary(o, std::move(l), additive());
            }
        }
        if (accept_kw("IS")) {
            auto e = leaf(ExprKind::IsNull, "IS");
            e->negated = accept_kw("NOT");
            expect_kw("NULL");
            e->args.push_back(std::move(l));
            return e;
        }
        bool neg = false;
        // NOT is taken here only before IN, BETWEEN or LIKE.
        if (peek().kw("NOT") && (peek(1).kw("IN") || peek(1).kw("BETWEEN") || peek(1).kw("LIKE"))) {
            ++i_;
            neg = true;
        }
        if (accept_kw("IN")) {
            expect_op("(");
            ExprP e;
            // For a list, args[0] holds a null placeholder while the list is read and is then set
            // to the left operand. For IN (SELECT), the operand is the only arg.
            if (peek().kw("SELECT") || (peek().op("(") && peek(1).kw("SELECT"))) {
                e = leaf(ExprKind::InSelect, "IN");
                e->sub = nested_select();
            } else {
                e = leaf(ExprKind::InList, "IN");
                e->args.push_back(nullptr);
                do e->args.push_back(expr());
                while (accept_op(","));
            }
            expect_op(")");
            if (e->kind == ExprKind::InList) e->args[0] = std::move(l);
            else e->args.push_back(std::move(l));
            e->negated = neg;
            return e;
        }
        // The BETWEEN bounds are additive expressions, so the AND between them is read as
        // BETWEEN's own and not as a logical AND.
        bool between = accept_kw("BETWEEN");
        if (between || accept_kw("LIKE")) {
            auto e = between ? leaf(ExprKind::Between, "BETWEEN") : leaf(ExprKind::Like, "LIKE");
            e->args.push_back(std::move(l));
            e->args.push_back(additive());
            if (between) {
                expect_kw("AND");
                e->args.push_back(additive());
            } else if (accept_kw("ESCAPE")) {
                e->args.push_back(additive());
            }
            e->negated = neg;
            return e;
        }
        if (neg) fail();
        return l;
    }

    ExprP additive() {
        // Left-associative: a - b - c is (a - b) - c.
        ExprP l = multiplicative();
        for (;;) {
            if (accept_op("+")) l = binary("+", std::move(l), multiplicative());
            else if (accept_op("-")) l = binary("-", std::move(l), multiplicative());
            else return l;
        }
    }
    ExprP multiplicative() {
        ExprP l = unary();
        for (;;) {
            if (accept_op("*")) l = binary("*", std::move(l), unary());
            else if (accept_op("/")) l = binary("/", std::move(l), unary());
            else if (accept_op("%")) l = binary("%", std::move(l), unary());
            else return l;
        }
    }
    ExprP unary() {
        // A minus before a number token folds into one Number with a leading '-', checked for
        // precision; top_value and offset_fetch test that first character. A minus before anything
        // else, or any plus, builds a Unary node.
        if (peek().op("-") || peek().op("+")) {
            Nested level(depth_);
            std::string op = next().text;
            if (op == "-" && peek().is(Tok::Number)) return leaf(ExprKind::Number, "-" + check_precision(next().text));
            auto e = leaf(ExprKind::Unary, op);
            e->args.push_back(unary());
            return e;
        }
        return primary();
    }

    ExprP primary() {
        // Variables are upper-cased. Each ? takes the current params_ as its position and then
        // increments it, so positions follow the text from left to right.
        const Token& t = peek();
        switch (t.kind) {
            case Tok::Number: ++i_; return leaf(ExprKind::Number, check_precision(t.text));
            case Tok::String: ++i_; return leaf(ExprKind::String, t.text);
            case Tok::NString: ++i_; return leaf(ExprKind::NString, t.text);
            case Tok::Hex: ++i_; return leaf(ExprKind::Hex, t.text);
            case Tok::Variable: ++i_; return leaf(ExprKind::Variable, upper(t.text));
            case Tok::Param: {
                ++i_;
                auto e = leaf(ExprKind::Param, "?");
                e->param = params_++;
                return e;
            }
            default: break;
        }
        // '(' followed by SELECT or WITH is a scalar subquery. Otherwise a parenthesised
        // expression returns its inner node, with no node of its own for the parentheses.
        if (t.op("(")) {
            ++i_;
            if (peek().kw("SELECT") || peek().kw("WITH")) {
                auto e = leaf(ExprKind::Subquery, "");
                e->sub = nested_select();
                expect_op(")");
                return e;
            }
            ExprP e = expr();
            expect_op(")");
            return e;
        }
        if (t.kw("NULL")) {
            ++i_;
            return leaf(ExprKind::Null, "NULL");
        }
        if (t.kw("CASE")) return case_expr();
        // CAST and CONVERT both become Cast with the value in args[0] and the type in type; a
        // CONVERT style goes in args[1].
        if (t.kw("CAST") && peek(1).op("(")) {
            i_ += 2;
            auto e = leaf(ExprKind::Cast, "CAST");
            e->args.push_back(expr());
            expect_kw("AS");
            e->type = type_name(true);
            expect_op(")");
            return e;
        }
        if (t.kw("CONVERT") && peek(1).op("(")) {
            i_ += 2;
            auto e = leaf(ExprKind::Cast, "CONVERT");
            e->type = type_name(true);
            expect_op(",");
            e->args.push_back(expr());
            if (accept_op(",")) e->args.push_back(expr());
            expect_op(")");
            return e;
        }
        if (t.kw("CURRENT_TIMESTAMP")) {
            // A niladic function: written without parentheses, stored as GETDATE().
            ++i_;
            if (peek().op("(")) fail();
            return leaf(ExprKind::Func, "GETDATE");
        }
        // LEFT and RIGHT are reserved but are read as functions before '('. A bare word before '('
        // is a call, while a quoted name never is. Names of more than four parts fail, and the
        // loop stops before .*.
        if (t.is(Tok::QuotedIdent) || (t.is(Tok::Ident) && !is_reserved(t)) ||
            ((t.kw("LEFT") || t.kw("RIGHT")) && peek(1).op("("))) {
            if (peek(1).op("(") && t.is(Tok::Ident)) return function_call();
            auto e = leaf(ExprKind::Column, "");
            e->names.push_back(next().text);
            while (peek().op(".") && !peek(1).op("*")) {
                ++i_;
                e->names.push_back(any_identifier());
            }
            if (e->names.size() > 4) fail();
            return e;
        }
        fail();
    }

    ExprP function_call() {
        // The name is upper-cased. f() has no args, COUNT(*) sets star, and DISTINCT may lead the
        // arguments.
        auto e = leaf(ExprKind::Func, upper(next().text));
        expect_op("(");
        if (e->text == "DATEADD" || e->text == "DATEDIFF" || e->text == "DATEPART") {
            // The first argument is a date part keyword, not an expression.
            e->args.push_back(leaf(ExprKind::String, any_identifier()));
            expect_op(",");
        }
        if (accept_op(")")) return e;
        if (accept_op("*")) {
            e->star = true;
            expect_op(")");
            return e;
        }
        if (accept_kw("DISTINCT")) e->distinct = true;
        do e->args.push_back(expr());
        while (accept_op(","));
        expect_op(")");
        return e;
    }

    ExprP case_expr() {
        expect_kw("CASE");
        auto e = leaf(ExprKind::Case, "CASE");
        // Without a leading WHEN, an operand comes first, and at least one WHEN is required.
        // Example: CASE x WHEN 1 THEN 'a' ELSE 'b' END gives args x, 1, 'a', 'b' with has_operand
        // and has_else set.
        if (!peek().kw("WHEN")) {
            e->has_operand = true;
            e->args.push_back(expr());
        }
        if (!peek().kw("WHEN")) fail();
        while (accept_kw("WHEN")) {
            e->args.push_back(expr());
            expect_kw("THEN");
            e->args.push_back(expr());
        }
        if (accept_kw("ELSE")) {
            e->has_else = true;
            e->args.push_back(expr());
        }
        expect_kw("END");
        return e;
    }
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Example: it's becomes 'it''s'.
std::string quoted_string(const std::string& text) {
    std::string s = "'";
    for (char c : text) s += c == '\'' ? std::string("''") : std::string(1, c);
    return s + "'";
}

std::string render(const Expr& e) {
    // Writes an expression in the form used for stored definitions. Numbers and hex are wrapped in
    // parentheses, a column is written as its last name part in brackets, variables and function
    // names are lower-cased, and CAST is written as CONVERT. Kinds without a case render as (...).
    // Example: x BETWEEN 1 AND 5 gives [x]>=(1) AND [x]<=(5), and NOT BETWEEN gives [x]<(1) OR
    // [x]>(5).
    switch (e.kind) {
        case ExprKind::Number: return "(" + e.text + ")";
        case ExprKind::String: return quoted_string(e.text);
        case ExprKind::NString: return "N" + quoted_string(e.text);
        case ExprKind::Hex: return "(0x" + e.text + ")";
        case ExprKind::Null: return "NULL";
        case ExprKind::Column: return "[" + e.names.back() + "]";
        case ExprKind::Variable: return lower(e.text);
        case ExprKind::Unary:
            // NOT takes no parentheses, while - and + wrap their operand: -x gives (-[x]).
            return e.text == "NOT" ? "NOT " + render(*e.args[0]) : "(" + e.text + render(*e.args[0]) + ")";
        case ExprKind::Binary: {
            bool word = e.text == "AND" || e.text == "OR";
            // Only AND and OR get spaces; other operators are written tight: a+1 gives [a]+(1).
            return render(*e.args[0]) + (word ? " " + e.text + " " : e.text) + render(*e.args[1]);
        }
        case ExprKind::Func: {
            std::string s = lower(e.text) + "(";
            if (e.star) s += "*";
            for (size_t i = 0; i < e.args.size(); ++i) {
                if (i) s += ",";
                // The date part is a String leaf holding a keyword, so it is written bare and
                // lower-case rather than quoted.
                s += i == 0 && (e.text == "DATEADD" || e.text == "DATEDIFF" || e.text == "DATEPART") ? lower(e.args[i]->text) : render(*e.args[i]);
            }
            return s + ")";
        }
        case ExprKind::Cast:
            return "CONVERT(" + e.type.text() + "," + render(*e.args[0]) + (e.args.size() > 1 ? "," + render(*e.args[1]) : "") +
                   ")";
        case ExprKind::IsNull: return render(*e.args[0]) + (e.negated ? " IS NOT NULL" : " IS NULL");
        case ExprKind::Like:
            return render(*e.args[0]) + (e.negated ? " NOT LIKE " : " like ") + render(*e.args[1]) +
                   (e.args.size() > 2 ? " escape " + render(*e.args[2]) : "");
        case ExprKind::InList: {
            std::string s;
            for (size_t i = 1; i < e.args.size(); ++i) {
                if (i > 1) s += " OR ";
                // Example: x IN (1, 2) gives [x]=(1) OR [x]=(2); NOT IN wraps the result in NOT
                // (...).
                s += render(*e.args[0]) + "=" + render(*e.args[i]);
            }
            return e.negated ? "NOT (" + s + ")" : s;
        }
        case ExprKind::Between:
            return render(*e.args[0]) + (e.negated ? "<" : ">=") + render(*e.args[1]) + (e.negated ? " OR " : " AND ") +
                   render(*e.args[0]) + (e.negated ? ">" : "<=") + render(*e.args[2]);
        default: return "(...)";
    }
}

}  // namespace

// The Parser lives only for this call, during which it holds a reference to sql.
Batch parse_batch(const std::string& sql) { return Parser(sql).batch(); }

std::string stored_definition(const Expr& e) {
    // Adds one more pair of parentheses around render's text: CHECK (a > 0) is stored as
    // ([a]>(0)).
    return "(" + render(e) + ")";
}

}  // namespace sqlserver_standin
