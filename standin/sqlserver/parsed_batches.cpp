// The process's parsed batches, by text. Work tables are named afresh by every request
// ("#bases_<table id>_<random hex>"), so most texts differ from each other in those names
// alone: they are kept by their text with each #temp name replaced by its place among the
// batch's names, and a text seen with other names gets a copy of the tree under its own.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tsql_lexer.h"
#include "tsql_parser.h"

namespace sqlserver_standin {

namespace {

using Names = std::vector<std::string>;

// `s` with every #temp name written as a bare identifier (not inside quotes or comments, read
// as the lexer reads them) replaced by what `rename` makes of it.
std::string rename_temp_names(const std::string& s, const std::function<std::string(std::string)>& rename) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto copy_until = [&](size_t end) {
        out.append(s, i, end - i);
        i = end;
    };
    auto closing = [&](size_t from, char close) {
        for (size_t j = from; j < s.size(); ++j)
            if (s[j] == close) {
                if (j + 1 < s.size() && s[j + 1] == close) ++j;
                else return j + 1;
            }
        return s.size();
    };
    while (i < s.size()) {
        const unsigned char c = s[i];
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '-' && next == '-') {
            size_t end = s.find('\n', i);
            copy_until(end == std::string::npos ? s.size() : end);
        } else if (c == '/' && next == '*') {
            size_t end = s.find("*/", i + 2);
            copy_until(end == std::string::npos ? s.size() : end + 2);
        } else if (c == '\'' || c == '"' || c == '[') {
            copy_until(closing(i + 1, c == '[' ? ']' : static_cast<char>(c)));
        } else if (c == '@' || ident_start(c)) {
            size_t end = i + 1;
            while (end < s.size() && ident_char(s[end])) ++end;
            if (c != '#') {
                copy_until(end);
                continue;
            }
            out += rename(s.substr(i, end - i));
            i = end;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

// The text with each #temp name replaced by "#", its number in order of first appearance and
// its length (the parser's checks of a name look at its length alone); the names in that order.
std::string shape_of(const std::string& s, Names& names) {
    return rename_temp_names(s, [&](std::string name) {
        size_t n = std::find(names.begin(), names.end(), name) - names.begin();
        const size_t length = name.size();
        if (n == names.size()) names.push_back(std::move(name));
        return "#\x01" + std::to_string(n) + ":" + std::to_string(length);
    });
}

// The nodes of a tree whose subtrees name a #temp table (as an object, an alias or a column's
// qualifier): a copy under other names shares every other node as it is.
using TempNodes = std::unordered_set<const void*>;

class TempNodeFinder {
public:
    explicit TempNodeFinder(TempNodes& nodes) : nodes_(nodes) {}

    void batch(const Batch& b) {
        for (const auto& st : b.statements) statement(st);
    }

private:
    static bool temp(const std::string& s) { return !s.empty() && s[0] == '#'; }
    bool mark(const void* node, bool names_temp) {
        if (names_temp) nodes_.insert(node);
        return names_temp;
    }
    bool expr(const ExprP& e) {
        if (!e) return false;
        bool m = std::any_of(e->names.begin(), e->names.end(), temp);
        for (const auto& a : e->args) m |= expr(a);
        m |= select(e->sub);
        return mark(e.get(), m);
    }
    bool exprs(const std::vector<ExprP>& v) {
        bool m = false;
        for (const auto& e : v) m |= expr(e);
        return m;
    }
    bool table(const TableRefP& r) {
        if (!r) return false;
        bool m = temp(r->object.name) || temp(r->alias);
        m |= table(r->left);
        m |= table(r->right);
        m |= select(r->derived);
        m |= expr(r->on);
        return mark(r.get(), m);
    }
    bool items(const std::vector<SelectItem>& v) {
        bool m = false;
        for (const auto& i : v) m |= expr(i.expr) | temp(i.alias) | temp(i.star_qualifier);
        return m;
    }
    bool select(const SelectP& s) {
        if (!s) return false;
        bool m = false;
        for (const auto& c : s->ctes) m |= select(c.query);
        for (const auto& c : s->cores) {
            m |= expr(c.top) | items(c.items) | table(c.from) | expr(c.where) | exprs(c.group_by) | expr(c.having);
        }
        for (const auto& o : s->order_by) m |= expr(o.expr);
        return mark(s.get(), m);
    }
    void statement(const Statement& st) {
        select(st.select);
        for (const auto& row : st.values) exprs(row);
        for (const auto& a : st.set) expr(a.second);
        table(st.from);
        expr(st.where);
        expr(st.top);
        for (const auto& d : st.column_defs) expr(d.default_value);
        for (const auto& c : st.constraints) expr(c.check);
        for (const auto& a : st.exec_args) expr(a.value);
        for (const auto& c : st.ctes) select(c.query);
        for (const auto& d : st.declarations) expr(d.init);
        for (const auto& b : st.body) statement(b);
        for (const auto& b : st.else_body) statement(b);
        for (const auto& m : st.merge_clauses) {
            expr(m.condition);
            for (const auto& a : m.set) expr(a.second);
            exprs(m.values);
        }
        if (st.output) items(st.output->items);
    }

    TempNodes& nodes_;
};

// A copy of a tree with the #temp names of one batch replaced by those of another.
class Renamer {
public:
    Renamer(const Names& from, const Names& to, const TempNodes& temp) : from_(from), to_(to), temp_(temp) {}

    Batch batch(const Batch& b) {
        Batch out;
        out.param_count = b.param_count;
        for (const auto& st : b.statements) out.statements.push_back(statement(st));
        return out;
    }

private:
    std::string name(const std::string& s) const {
        if (s.rfind('#', 0) != 0) return s;
        for (size_t i = 0; i < from_.size(); ++i)
            if (s == from_[i]) return to_[i];
        return s;
    }
    std::string text(const std::string& s) const {
        if (s.find('#') == std::string::npos) return s;
        return rename_temp_names(s, [&](std::string n) { return name(n); });
    }
    ObjectName object(const ObjectName& n) const { return {n.database, n.schema, name(n.name)}; }
    // A subtree that names none of the #temp tables is shared, not copied.
    ExprP expr(const ExprP& e) {
        if (!e || !temp_.count(e.get())) return e;
        auto out = std::make_shared<Expr>(*e);
        for (auto& n : out->names) n = name(n);
        out->args = exprs(e->args);
        out->sub = select(e->sub);
        return out;
    }
    std::vector<ExprP> exprs(const std::vector<ExprP>& v) {
        std::vector<ExprP> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(expr(e));
        return out;
    }
    TableRefP table(const TableRefP& r) {
        if (!r || !temp_.count(r.get())) return r;
        auto out = std::make_shared<TableRef>(*r);
        out->object = object(r->object);
        out->derived = select(r->derived);
        out->alias = name(r->alias);
        out->left = table(r->left);
        out->right = table(r->right);
        out->on = expr(r->on);
        return out;
    }
    SelectItem item(const SelectItem& i) {
        return {expr(i.expr), name(i.alias), i.star, name(i.star_qualifier), i.assign};
    }
    // Copies, then gives each part that may name a #temp table its renamed form.
    SelectP select(const SelectP& s) {
        if (!s || !temp_.count(s.get())) return s;
        auto out = std::make_shared<Select>(*s);
        for (auto& c : out->ctes) c.query = select(c.query);
        for (auto& core : out->cores) {
            core.top = expr(core.top);
            for (auto& i : core.items) i = item(i);
            core.from = table(core.from);
            core.where = expr(core.where);
            core.group_by = exprs(core.group_by);
            core.having = expr(core.having);
        }
        for (auto& o : out->order_by) o.expr = expr(o.expr);
        return out;
    }
    Statement statement(const Statement& st) {
        Statement out = st;
        out.text = text(st.text);
        out.select = select(st.select);
        out.target = object(st.target);
        out.target_alias = name(st.target_alias);
        for (auto& row : out.values) row = exprs(row);
        for (auto& a : out.set) a.second = expr(a.second);
        out.from = table(st.from);
        out.where = expr(st.where);
        out.top = expr(st.top);
        for (auto& d : out.column_defs) d.default_value = expr(d.default_value);
        for (auto& c : out.constraints) {
            c.ref_table = object(c.ref_table);
            c.check = expr(c.check);
        }
        out.name = name(st.name);
        for (auto& a : out.exec_args) a.value = expr(a.value);
        for (auto& c : out.ctes) c.query = select(c.query);
        for (auto& d : out.declarations) d.init = expr(d.init);
        for (auto& b : out.body) b = statement(b);
        for (auto& b : out.else_body) b = statement(b);
        for (auto& m : out.merge_clauses) {
            m.condition = expr(m.condition);
            for (auto& a : m.set) a.second = expr(a.second);
            m.values = exprs(m.values);
        }
        if (st.output) {
            auto o = std::make_shared<OutputClause>(*st.output);
            for (auto& i : o->items) i = item(i);
            o->target = object(o->target);
            out.output = std::move(o);
        }
        return out;
    }

    const Names& from_;
    const Names& to_;
    const TempNodes& temp_;
};

struct Parsed {
    std::shared_ptr<const Batch> batch;
    Names names;  // the #temp names it was parsed with
    std::shared_ptr<const TempNodes> temp_nodes;
};

}  // namespace

std::shared_ptr<const Batch> parse_batch_shared(const std::string& sql) {
    static std::mutex mutex;
    static std::unordered_map<std::string, Parsed> parsed;
    static std::atomic<unsigned long long> last_id{0};
    Names names;
    std::string shape = shape_of(sql, names);
    Parsed hit;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = parsed.find(shape);
        if (it != parsed.end()) hit = it->second;
    }
    if (hit.batch && hit.names == names) return hit.batch;
    Batch batch = hit.batch ? Renamer(hit.names, names, *hit.temp_nodes).batch(*hit.batch) : parse_batch(sql);
    batch.shared_id = ++last_id;
    auto shared = std::make_shared<const Batch>(std::move(batch));
    if (hit.batch) return shared;
    auto temp_nodes = std::make_shared<TempNodes>();
    if (!names.empty()) TempNodeFinder(*temp_nodes).batch(*shared);
    std::unordered_map<std::string, Parsed> full;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Texts that embed values are many; a full table starts over (its trees are freed
        // outside the lock).
        if (parsed.size() >= 2048) full.swap(parsed);
        parsed.emplace(std::move(shape), Parsed{shared, std::move(names), std::move(temp_nodes)});
    }
    return shared;
}

}  // namespace sqlserver_standin
