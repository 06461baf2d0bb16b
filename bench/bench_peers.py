"""wisp against the libraries a user already knows, on one SQLite file or on PostgreSQL.

Four workloads, each written the way each library is meant to be used:

- select 10 rows into dataclasses;
- a page of 10 rows with the total count of the query;
- a single-row insert, committed, returning the new id;
- a search with optional filters (name pattern, minimum and maximum age)
  and an IN list of cities, 10 rows into dataclasses.

Through:

- wisp, three ways: an XML-mapped method of a `BaseMapper` subclass (the
  search is dynamic SQL: `where`, `if`, `foreach`), functions decorated with
  `select_list`/`select_page`/`insert`, and `BaseMapper`'s own methods over
  a declarative model (which is a dataclass through `MappedAsDataclass`);
- hand-written SQLAlchemy, a Session per operation as wisp opens one, with
  `text()` called on every call and with its clauses built once;
- PugSQL (SQL files, run through SQLAlchemy Core);
- aiosql over the database's plain driver;
- the plain driver: `sqlite3`, or psycopg on PostgreSQL.

Libraries without dynamic SQL write the search as one static statement:
`(:name IS NULL OR name LIKE :name)` for each optional filter (on PostgreSQL
the first operand is cast, `CAST(:name AS text)`, since the server must know
a parameter's type), and the IN list as a tuple (PugSQL expands it), as a
JSON array read with SQLite's `json_each` or, on PostgreSQL, as an array
(`city = ANY(:cities)`) (aiosql, wisp's decorators). The code that builds
SQL itself (hand-written SQLAlchemy, the plain driver) leaves out the
filters not given. On PostgreSQL the peers' insert ends in `RETURNING id`,
since the driver has no last row id; wisp's statements stay as they are and
wisp finds the key itself.

Importing PugSQL installs its own compilation of SQLAlchemy bind parameters
for the whole process (to expand tuples into IN lists); SQLAlchemy compiles
a statement once and caches it, so the timings hardly see it, and the results
are compared with it in place.

Every library sees the same database; those running on SQLAlchemy share
wisp's engine, with the pool options wisp configures (pre-ping included), and
the plain driver's connection is opened once and kept. On SQLite every
connection runs with `PRAGMA synchronous=OFF`, so that the disk does not hide
the libraries. On PostgreSQL the tables live in a schema of their own in the
database the URL names (every connection's search path), dropped at the end.
Before timing, every implementation's results are compared with those of the
plain driver, on several parameter sets.

Timing: in each round every (library, workload) pair runs `NUMBER` calls,
in an order rotated from round to round; the figure kept is the best round,
in the thread's CPU time (SQLite runs in the process, so all the work is
counted; a PostgreSQL server's work is not, only the client's; other
processes on the machine are not).

Run: python bench/bench_peers.py [--postgresql URL] [--rounds N] [--png PATH | --no-png] [--check]
     (--check compares the results only and times nothing; URL is like
     postgresql+psycopg://user:password@host:5432/database; on PostgreSQL no
     chart is drawn unless --png is given)
"""

import argparse
import contextlib
import dataclasses
import io
import json
import os
import re
import sqlite3
import sys
import tempfile
import timeit
from typing import Callable

import aiosql
import pugsql
from sqlalchemy import bindparam, event, select, text
from sqlalchemy.engine import make_url
from sqlalchemy.orm import DeclarativeBase, Mapped, MappedAsDataclass, Session, mapped_column

from benchlib import cpu, no_fsync
from wisp import wisp
from wisp.db.query_runner import Page
from wisp.wisp import BaseMapper

NUMBER = 50
ROWS = 1000
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Accra", "Quito", "Hanoi", "Perth"]
MIN_AGE = 30
PAGE = (2, 10)  # page number, page size
# The timed search: one filter left out, one given, three cities.
SEARCH = {"name": None, "min_age": 30, "max_age": None, "cities": ["Oslo", "Pune", "Hanoi"]}
# The parameter sets the results are compared on.
SEARCHES = [
    SEARCH,
    {"name": "user1%", "min_age": None, "max_age": 60, "cities": ["Lima"]},
    {"name": "user2%", "min_age": 20, "max_age": 70, "cities": CITIES},
    {"name": "nobody%", "min_age": None, "max_age": None, "cities": ["Oslo", "Lima"]},
]

COLUMNS = "id, name, age, city"
SELECT_SQL = f"SELECT {COLUMNS} FROM users WHERE age >= :min_age ORDER BY id LIMIT 10"
PAGE_SQL = f"SELECT {COLUMNS} FROM users WHERE age >= :min_age ORDER BY id"
COUNT_SQL = "SELECT COUNT(*) FROM users WHERE age >= :min_age"
LIMITED_SQL = PAGE_SQL + " LIMIT :limit OFFSET :offset"
INSERT_SQL = "INSERT INTO notes (user_id, body) VALUES (:user_id, :body)"


@dataclasses.dataclass
class Database:
    """What differs between the databases the benchmark runs on."""

    name: str
    insert_sql: str  # the peers' insert, which gives the new id
    cast: Callable[[str, str], str]  # the operand of a NULL test: cast(parameter, SQL type)
    in_cities: Callable[[str], str]  # the static search's IN list: in_cities(parameter)
    cities: Callable[[list], object]  # the value bound to that parameter
    aiosql_driver: str
    driver: str  # the plain driver's name, which is also the reference's

    def static_where(self, p=lambda n: ":" + n):
        """The static search's WHERE clause, with the placeholder p(name)."""
        return (f"({self.cast(p('name'), 'text')} IS NULL OR name LIKE {p('name')})"
                f" AND ({self.cast(p('min_age'), 'integer')} IS NULL OR age >= {p('min_age')})"
                f" AND ({self.cast(p('max_age'), 'integer')} IS NULL OR age <= {p('max_age')})"
                f" AND {self.in_cities(p('cities'))}")


SQLITE = Database("SQLite", INSERT_SQL, lambda p, _: p,
                  lambda p: f"city IN (SELECT value FROM json_each({p}))", json.dumps,
                  "sqlite3", "sqlite3")
POSTGRESQL = Database("PostgreSQL", INSERT_SQL + " RETURNING id", lambda p, t: f"CAST({p} AS {t})",
                      lambda p: f"city = ANY({p})", list, "psycopg", "psycopg")


@dataclasses.dataclass
class User:
    id: int
    name: str
    age: int
    city: str


class Base(MappedAsDataclass, DeclarativeBase):
    pass


class UserRow(Base):
    __tablename__ = "users"
    id: Mapped[int] = mapped_column(primary_key=True, autoincrement=True, init=False)
    name: Mapped[str]
    age: Mapped[int]
    city: Mapped[str]


class NoteRow(Base):
    __tablename__ = "notes"
    id: Mapped[int] = mapped_column(primary_key=True, autoincrement=True, init=False)
    user_id: Mapped[int]
    body: Mapped[str]


# --- wisp --------------------------------------------------------------------

MAPPER_XML = """<?xml version="1.0" encoding="UTF-8"?>
<mapper namespace="UserMapper">
  <sql id="columns">id, name, age, city</sql>
  <select id="older" resultType="{module}.User">
    SELECT <include refid="columns"/> FROM users WHERE age &gt;= #{{min_age}} ORDER BY id LIMIT 10
  </select>
  <select id="older_page" resultType="{module}.User">
    SELECT <include refid="columns"/> FROM users WHERE age &gt;= #{{min_age}} ORDER BY id
  </select>
  <insert id="add_note">INSERT INTO notes (user_id, body) VALUES (#{{user_id}}, #{{body}})</insert>
  <select id="search" resultType="{module}.User">
    SELECT <include refid="columns"/> FROM users
    <where>
      <if test="params.get('name') is not None">AND name LIKE #{{name}}</if>
      <if test="params.get('min_age') is not None">AND age &gt;= #{{min_age}}</if>
      <if test="params.get('max_age') is not None">AND age &lt;= #{{max_age}}</if>
      AND city IN
      <foreach collection="cities" item="city" open="(" separator="," close=")">#{{city}}</foreach>
    </where>
    ORDER BY id LIMIT 10
  </select>
</mapper>
"""


class UserMapper(BaseMapper[UserRow]):
    def older(self, min_age) -> list[User]: ...

    def older_page(self, min_age, page: Page) -> list[User]: ...

    def add_note(self, user_id, body) -> int: ...

    def search(self, name, min_age, max_age, cities) -> list[User]: ...


class NoteMapper(BaseMapper[NoteRow]):
    pass


@wisp.select_list(f"SELECT {COLUMNS} FROM users WHERE age >= #{{min_age}} ORDER BY id LIMIT 10")
def older(min_age) -> list[User]: ...


@wisp.select_page(f"SELECT {COLUMNS} FROM users WHERE age >= #{{min_age}} ORDER BY id")
def older_page(min_age, page: Page) -> list[User]: ...


@wisp.insert("INSERT INTO notes (user_id, body) VALUES (#{user_id}, #{body})")
def add_note(user_id, body): ...


def decorated_search(db):
    """The static search as a decorated function, for the database `db`."""
    where = db.static_where(lambda n: "#{" + n + "}")

    @wisp.select_list(f"SELECT {COLUMNS} FROM users WHERE {where} ORDER BY id LIMIT 10")
    def search(name, min_age, max_age, cities) -> list[User]: ...

    return search


def wisp_xml():
    mapper = UserMapper()
    return {
        "select": lambda: mapper.older(MIN_AGE),
        "page": lambda: mapper.older_page(MIN_AGE, Page(*PAGE)),
        "insert": lambda body: mapper.add_note(1, body),
        "search": lambda p: mapper.search(p["name"], p["min_age"], p["max_age"], p["cities"]),
    }


def wisp_decorated(db):
    search = decorated_search(db)
    return {
        "select": lambda: older(MIN_AGE),
        "page": lambda: older_page(MIN_AGE, Page(*PAGE)),
        "insert": lambda body: add_note(1, body),
        "search": lambda p: search(p["name"], p["min_age"], p["max_age"], db.cities(p["cities"])),
    }


def wisp_base_mapper():
    users, notes = UserMapper(), NoteMapper()
    older_stmt = select(UserRow).where(UserRow.age >= MIN_AGE).order_by(UserRow.id)
    older_10 = older_stmt.limit(10)

    def search_stmt(p):
        stmt = select(UserRow)
        if p["name"] is not None:
            stmt = stmt.where(UserRow.name.like(p["name"]))
        if p["min_age"] is not None:
            stmt = stmt.where(UserRow.age >= p["min_age"])
        if p["max_age"] is not None:
            stmt = stmt.where(UserRow.age <= p["max_age"])
        return stmt.where(UserRow.city.in_(p["cities"])).order_by(UserRow.id).limit(10)

    return {
        "select": lambda: users.select_all(older_10),
        "page": lambda: users.select_page_by_orm(older_stmt, Page(*PAGE)),
        "insert": lambda body: notes.insert({"user_id": 1, "body": body}),
        "search": lambda p: users.select_all(search_stmt(p)),
    }


# --- hand-written SQLAlchemy -------------------------------------------------


def search_sql(p, in_list):
    """The search with only the filters given; `in_list` renders the IN list."""
    where = []
    if p["name"] is not None:
        where.append("name LIKE :name")
    if p["min_age"] is not None:
        where.append("age >= :min_age")
    if p["max_age"] is not None:
        where.append("age <= :max_age")
    where.append("city IN " + in_list)
    return f"SELECT {COLUMNS} FROM users WHERE " + " AND ".join(where) + " ORDER BY id LIMIT 10"


def search_with_binds(p):
    """The search's SQL with one named parameter per city, and its binds."""
    names = [f"city_{i}" for i in range(len(p["cities"]))]
    sql = search_sql(p, "(" + ", ".join(":" + n for n in names) + ")")
    binds = {k: v for k, v in p.items() if k != "cities" and v is not None}
    binds.update(zip(names, p["cities"]))
    return sql, binds


def sqlalchemy_per_call(engine, db):
    def session():
        return Session(engine, expire_on_commit=False)

    def select_():
        with session() as s:
            rows = s.execute(text(SELECT_SQL), {"min_age": MIN_AGE}).all()
            s.commit()
        return [User(*r) for r in rows]

    def page():
        num, size = PAGE
        with session() as s:
            total = s.execute(text(COUNT_SQL), {"min_age": MIN_AGE}).scalar()
            rows = s.execute(text(LIMITED_SQL), {"min_age": MIN_AGE, "limit": size,
                                                 "offset": (num - 1) * size}).all()
            s.commit()
        return {"pageNum": num, "pageSize": size, "total": total, "list": [User(*r) for r in rows]}

    def insert(body):
        with session() as s:
            result = s.execute(text(db.insert_sql), {"user_id": 1, "body": body})
            new_id = result.scalar() if result.returns_rows else result.lastrowid
            s.commit()
        return new_id

    def search_(p):
        sql, binds = search_with_binds(p)
        with session() as s:
            rows = s.execute(text(sql), binds).all()
            s.commit()
        return [User(*r) for r in rows]

    return {"select": select_, "page": page, "insert": insert, "search": search_}


def sqlalchemy_built_once(engine, db):
    select_once, count_once = text(SELECT_SQL), text(COUNT_SQL)
    limited_once, insert_once = text(LIMITED_SQL), text(db.insert_sql)
    searches = {}  # one clause per combination of filters given

    def session():
        return Session(engine, expire_on_commit=False)

    def select_():
        with session() as s:
            rows = s.execute(select_once, {"min_age": MIN_AGE}).all()
            s.commit()
        return [User(*r) for r in rows]

    def page():
        num, size = PAGE
        with session() as s:
            total = s.execute(count_once, {"min_age": MIN_AGE}).scalar()
            rows = s.execute(limited_once, {"min_age": MIN_AGE, "limit": size,
                                            "offset": (num - 1) * size}).all()
            s.commit()
        return {"pageNum": num, "pageSize": size, "total": total, "list": [User(*r) for r in rows]}

    def insert(body):
        with session() as s:
            result = s.execute(insert_once, {"user_id": 1, "body": body})
            new_id = result.scalar() if result.returns_rows else result.lastrowid
            s.commit()
        return new_id

    def search_(p):
        binds = {k: v for k, v in p.items() if v is not None}
        key = tuple(binds)
        clause = searches.get(key)
        if clause is None:
            clause = searches[key] = text(search_sql(p, ":cities")).bindparams(
                bindparam("cities", expanding=True))
        with session() as s:
            rows = s.execute(clause, binds).all()
            s.commit()
        return [User(*r) for r in rows]

    return {"select": select_, "page": page, "insert": insert, "search": search_}


# --- PugSQL, aiosql, the plain driver ------------------------------------------


def pugsql_files(db):
    return {
        "older.sql": f"-- :name older :many\n{SELECT_SQL}\n",
        "page.sql": f"-- :name older_limited :many\n{LIMITED_SQL}\n",
        "count.sql": f"-- :name count_older :scalar\n{COUNT_SQL}\n",
        "add_note.sql": (f"-- :name add_note :insert\n{db.insert_sql}\n" if db is SQLITE else
                         f"-- :name add_note :scalar\n{db.insert_sql}\n"),
        "search.sql": (f"-- :name search :many\nSELECT {COLUMNS} FROM users WHERE "
                       f"{dataclasses.replace(db, in_cities=lambda p: 'city IN ' + p).static_where()}"
                       " ORDER BY id LIMIT 10\n"),
    }


def aiosql_queries_text(db):
    return f"""
-- name: older(min_age)
{SELECT_SQL};

-- name: older_limited(min_age, limit, offset)
{LIMITED_SQL};

-- name: count_older(min_age)$
{COUNT_SQL};

-- name: add_note(user_id, body)<!
{db.insert_sql};

-- name: search(name, min_age, max_age, cities)
SELECT {COLUMNS} FROM users WHERE {db.static_where()} ORDER BY id LIMIT 10;
"""


def pugsql_module(engine, folder, db):
    os.makedirs(folder)
    for name, body in pugsql_files(db).items():
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(body)
    q = pugsql.module(folder)
    q.setengine(engine)

    def page():
        num, size = PAGE
        total = q.count_older(min_age=MIN_AGE)
        rows = q.older_limited(min_age=MIN_AGE, limit=size, offset=(num - 1) * size)
        return {"pageNum": num, "pageSize": size, "total": total, "list": [User(**r) for r in rows]}

    return {
        "select": lambda: [User(**r) for r in q.older(min_age=MIN_AGE)],
        "page": page,
        "insert": lambda body: q.add_note(user_id=1, body=body),
        "search": lambda p: [User(**r) for r in q.search(**dict(p, cities=tuple(p["cities"])))],
    }


def aiosql_queries(conn, db):
    q = aiosql.from_str(aiosql_queries_text(db), db.aiosql_driver)

    def page():
        num, size = PAGE
        total = q.count_older(conn, min_age=MIN_AGE)
        rows = q.older_limited(conn, min_age=MIN_AGE, limit=size, offset=(num - 1) * size)
        return {"pageNum": num, "pageSize": size, "total": total, "list": [User(*r) for r in rows]}

    def insert(body):
        new_id = q.add_note(conn, user_id=1, body=body)
        conn.commit()
        return new_id

    return {
        "select": lambda: [User(*r) for r in q.older(conn, min_age=MIN_AGE)],
        "page": page,
        "insert": insert,
        "search": lambda p: [User(*r) for r in q.search(conn, **dict(p, cities=db.cities(p["cities"])))],
    }


def plain_driver(conn, db):
    """sqlite3 or psycopg, with named parameters in the driver's own style."""
    style = (lambda sql: sql) if db is SQLITE else (lambda sql: re.sub(r":(\w+)", r"%(\1)s", sql))
    select_sql, count_sql, limited_sql = style(SELECT_SQL), style(COUNT_SQL), style(LIMITED_SQL)
    insert_sql = style(db.insert_sql)

    def page():
        num, size = PAGE
        total = conn.execute(count_sql, {"min_age": MIN_AGE}).fetchone()[0]
        rows = conn.execute(limited_sql, {"min_age": MIN_AGE, "limit": size,
                                          "offset": (num - 1) * size}).fetchall()
        return {"pageNum": num, "pageSize": size, "total": total, "list": [User(*r) for r in rows]}

    def insert(body):
        cursor = conn.execute(insert_sql, {"user_id": 1, "body": body})
        new_id = cursor.fetchone()[0] if db is not SQLITE else cursor.lastrowid
        conn.commit()
        return new_id

    def search_(p):
        sql, binds = search_with_binds(p)
        return [User(*r) for r in conn.execute(style(sql), binds).fetchall()]

    return {
        "select": lambda: [User(*r) for r in conn.execute(select_sql, {"min_age": MIN_AGE})],
        "page": page,
        "insert": insert,
        "search": search_,
    }


# --- the run -----------------------------------------------------------------

WORKLOADS = [
    ("select", "select 10 rows"),
    ("page", "page of 10 + total"),
    ("insert", "insert 1 row"),
    ("search", "dynamic search"),
]
BASELINE = "SQLAlchemy, text() per call"


def bench_schema():
    """The PostgreSQL schema that holds this run's tables."""
    return f"wisp_bench_{os.getpid()}"


def in_schema(dbapi_conn, _=None):
    """Puts a new psycopg connection's search path on the benchmark's schema."""
    dbapi_conn.execute(f"SET search_path TO {bench_schema()}")
    dbapi_conn.commit()


def new_database(tmp, db, url):
    """Creates and fills the tables; returns the plain driver's connection, wisp's data-source
    dict and what every new connection of wisp's engine must run."""
    users = [(f"user{i}", 18 + i % 60, CITIES[i % len(CITIES)]) for i in range(ROWS)]
    if db is SQLITE:
        path = os.path.join(tmp, "bench.db")
        conn = sqlite3.connect(path)
        conn.executescript(
            "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(40) NOT NULL,"
            " age INTEGER NOT NULL, city VARCHAR(40) NOT NULL);"
            "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,"
            " body VARCHAR(80) NOT NULL);")
        conn.executemany("INSERT INTO users (name, age, city) VALUES (?, ?, ?)", users)
        conn.commit()
        no_fsync(conn)
        return conn, {"db_type": "sqlite", "sqlite_path": path}, no_fsync
    import psycopg

    u = make_url(url)
    source = {"db_type": "postgresql", "host": u.host or "localhost", "port": u.port or 5432,
              "user": u.username, "password": u.password, "database": u.database}
    conn = psycopg.connect(host=source["host"], port=source["port"], user=source["user"],
                           password=source["password"], dbname=source["database"])
    conn.execute(f"CREATE SCHEMA {bench_schema()}")
    in_schema(conn)
    conn.execute("CREATE TABLE users (id SERIAL PRIMARY KEY, name VARCHAR(40) NOT NULL,"
                 " age INTEGER NOT NULL, city VARCHAR(40) NOT NULL)")
    conn.execute("CREATE TABLE notes (id SERIAL PRIMARY KEY, user_id INTEGER NOT NULL,"
                 " body VARCHAR(80) NOT NULL)")
    conn.cursor().executemany("INSERT INTO users (name, age, city) VALUES (%s, %s, %s)", users)
    conn.commit()
    return conn, source, in_schema


def setup(tmp, db=SQLITE, url=None):
    """Configures wisp on a new database (a file, or a schema of the PostgreSQL database at
    `url`); returns wisp's engine, the libraries' workloads by name and the plain driver's
    connection."""
    conn, source, on_connect = new_database(tmp, db, url)
    mappers = os.path.join(tmp, "mappers")
    os.makedirs(mappers)
    with open(os.path.join(mappers, "users.xml"), "w", encoding="utf-8") as f:
        f.write(MAPPER_XML.format(module=__name__))
    with contextlib.redirect_stdout(io.StringIO()):  # the configuration's start-up print
        wisp.WispConfig(wisp.DBConfig(primary="bench", mapper_xml_path=mappers, bench=source))
    engine = wisp.WispConfig.datasource["bench"]["db"]
    engine.dispose()  # connections made from now on get the pragma or the search path
    event.listen(engine, "connect", on_connect)

    return engine, {
        "wisp: XML-mapped method": wisp_xml(),
        "wisp: decorated function": wisp_decorated(db),
        "wisp: BaseMapper methods": wisp_base_mapper(),
        BASELINE: sqlalchemy_per_call(engine, db),
        "SQLAlchemy, text() built once": sqlalchemy_built_once(engine, db),
        "PugSQL": pugsql_module(engine, os.path.join(tmp, "pugsql"), db),
        f"aiosql over {db.driver}": aiosql_queries(conn, db),
        db.driver: plain_driver(conn, db),
    }, conn


def teardown(engine, conn, db):
    engine.dispose()
    if db is POSTGRESQL:
        conn.rollback()
        conn.execute(f"DROP SCHEMA {bench_schema()} CASCADE")
        conn.commit()
    conn.close()


def as_tuples(rows):
    return [(r.id, r.name, r.age, r.city) for r in rows]


def check(libraries, conn, db=SQLITE):
    """Every library gives the rows the plain driver gives, on every parameter set."""
    reference = libraries[db.driver]
    stored_ids = "SELECT id FROM notes WHERE body = " + ("?" if db is SQLITE else "%s")
    problems = []

    def same(what, got, expected):
        if got != expected:
            problems.append(f"{name}, {what}: {got!r} != {expected!r}")

    bodies = iter(range(10**9))
    for name, fns in libraries.items():
        same("select", as_tuples(fns["select"]()), as_tuples(reference["select"]()))
        page, expected = fns["page"](), reference["page"]()
        same("page total", page["total"], expected["total"])
        same("page rows", as_tuples(page["list"]), as_tuples(expected["list"]))
        for p in SEARCHES:
            same(f"search {p}", as_tuples(fns["search"](dict(p))), as_tuples(reference["search"](dict(p))))
        body = f"check {next(bodies)}"
        new_id = fns["insert"](body)
        stored = [tuple(r) for r in conn.execute(stored_ids, (body,)).fetchall()]
        same("insert", [(new_id,)], stored)
    if not as_tuples(reference["select"]()) or not any(as_tuples(reference["search"](p)) for p in SEARCHES):
        problems.append("the reference queries found no rows")
    return problems


def measure(libraries, rounds):
    bodies = iter(range(10**9))
    calls = {}
    for name, fns in libraries.items():
        for key, _ in WORKLOADS:
            if key == "insert":
                calls[name, key] = lambda f=fns["insert"]: f(f"note {next(bodies)}")
            elif key == "search":
                calls[name, key] = lambda f=fns["search"]: f(SEARCH)
            else:
                calls[name, key] = fns[key]
    for fn in calls.values():  # warm-up: caches, compiled statements, pool
        timeit.timeit(fn, number=NUMBER)
    pairs = list(calls)
    best = dict.fromkeys(pairs, float("inf"))
    for r in range(rounds):
        shift = r % len(pairs)  # rotate, so that no pair always follows the same one
        for pair in pairs[shift:] + pairs[:shift]:
            best[pair] = min(best[pair], cpu(calls[pair], NUMBER))
    return best


def table(libraries, best, driver):
    """Per workload: microseconds, the ratio to the baseline and the ratio to the bare driver."""
    width = max(map(len, libraries)) + 2
    head = "".join(f"{label:>30}" for _, label in WORKLOADS)
    lines = [f"{'':{width}}{head}",
             f"{'':{width}}" + "".join(f"{'us   x base   x ' + driver:>30}" for _ in WORKLOADS)]
    for name in libraries:
        cells = ""
        for key, _ in WORKLOADS:
            us, base, bare = (best[n, key] * 1e6 for n in (name, BASELINE, driver))
            cells += f"{us:14.1f} {us / base:6.2f}x {us / bare:6.2f}x"
        lines.append(f"{name:{width}}{cells}")
    return "\n".join(lines)


def chart(libraries, best, path, db):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(libraries)
    colours = {"wisp": "#d62728", "SQLAlchemy": "#1f77b4", "PugSQL": "#9467bd",
               "aiosql": "#2ca02c", "sqlite3": "#7f7f7f", "psycopg": "#7f7f7f"}
    fig, axes = plt.subplots(1, len(WORKLOADS), figsize=(15, 4.8), sharey=True)
    for ax, (key, label) in zip(axes, WORKLOADS):
        values = [best[n, key] * 1e6 for n in names]
        base, bare = best[BASELINE, key] * 1e6, best[db.driver, key] * 1e6
        bars = ax.barh(range(len(names)), values,
                       color=[colours[n.split(":")[0].split(",")[0].split()[0]] for n in names])
        ax.axvline(base, color="#1f77b4", linestyle=":", linewidth=1)
        for bar, v in zip(bars, values):
            ax.text(bar.get_width(), bar.get_y() + bar.get_height() / 2,
                    f" {v:.0f} ({v / base:.2f}x, {v / bare:.1f}x bare)", va="center", fontsize=8)
        ax.set_title(label, fontsize=11)
        ax.set_xlabel("microseconds per call (CPU)")
        ax.set_xlim(0, max(values) * 1.7)
        ax.grid(axis="x", alpha=0.3)
    axes[0].set_yticks(range(len(names)), names)
    axes[0].invert_yaxis()
    fig.suptitle(f"wisp and its peers on {db.name}: CPU time per call, best round "
                 f"(ratio to {BASELINE}, and to bare {db.driver})", fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--postgresql", metavar="URL",
                        help="run on this PostgreSQL database (postgresql+psycopg://...)")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--png", help="the chart's file (default: docs/peers.png on SQLite)")
    parser.add_argument("--no-png", action="store_true")
    parser.add_argument("--check", action="store_true",
                        help="compare the libraries' results and time nothing")
    args = parser.parse_args(argv)
    db = POSTGRESQL if args.postgresql else SQLITE
    png = args.png or (os.path.join(here, "..", "docs", "peers.png") if db is SQLITE else None)
    with tempfile.TemporaryDirectory() as tmp:
        engine, libraries, conn = setup(tmp, db, args.postgresql)
        try:
            problems = check(libraries, conn, db)
            if problems:
                print("results differ:", *problems, sep="\n  ", file=sys.stderr)
                return 1
            print(f"same results from all {len(libraries)} libraries "
                  f"on {len(SEARCHES)} searches, the select, the page and the insert")
            if args.check:
                return 0
            best = measure(libraries, args.rounds)
        finally:
            teardown(engine, conn, db)
    print(f"CPU time per call on {db.name}, best of {args.rounds} rounds of {NUMBER} calls; "
          f"ratios to {BASELINE} and to the bare driver, {db.driver}")
    print(table(libraries, best, db.driver))
    if png and not args.no_png:
        chart(libraries, best, png, db)
        print(f"chart: {os.path.normpath(png)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
