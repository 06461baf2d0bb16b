"""wisp in a few minutes: a model, a mapper file, two data sources, and the main ways to run SQL.

    python examples/quickstart.py                     # SQLite files in a temporary directory
    python examples/quickstart.py --mysql URL         # "main" on a MySQL/MariaDB server instead
    python examples/quickstart.py --postgresql URL    # "main" on a PostgreSQL server instead

URL is like mysql+pymysql://user:password@host:3306/database or
postgresql+psycopg://user:password@host:5432/database. On a server the example creates the table
quickstart_users in that database and drops it when done; the second data source stays an SQLite
file.
"""

import argparse
import asyncio
import os
import tempfile

from sqlalchemy import String, select
from sqlalchemy.engine import make_url
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column

from wisp.wisp import (AsyncBaseMapper, BaseMapper, DBConfig, Page, WispConfig, datasource, insert,
                       select_list, select_one, switch_datasource)

MAPPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mappers")


# The model: an ordinary SQLAlchemy declarative class.
class Base(DeclarativeBase):
    pass


class User(Base):
    __tablename__ = "quickstart_users"
    id: Mapped[int] = mapped_column(primary_key=True, autoincrement=True)
    name: Mapped[str] = mapped_column(String(40), unique=True)
    age: Mapped[int] = mapped_column(default=0)
    city: Mapped[str] = mapped_column(String(40), default="")

    def __repr__(self):
        return f"User(id={self.id}, name={self.name!r}, age={self.age}, city={self.city!r})"


# A mapper per model. Methods declared by signature alone run the statement of the same
# name in mappers/user_mapper.xml; insert, select_by_id, ... come from BaseMapper.
class UserMapper(BaseMapper[User]):
    def search(self, min_age: int | None = None, cities: list | None = None,
               page: Page = None) -> list[User]: ...


# The same mapper, awaited (the `async` extra): every method is a coroutine method.
class AsyncUserMapper(AsyncBaseMapper[User]):
    pass


# SQL next to the function that runs it: the parameters fill #{...}, the return annotation
# shapes the rows, the body never runs.
@select_one("SELECT COUNT(*) FROM quickstart_users")
def count_users() -> int: ...


@select_list("SELECT name FROM quickstart_users WHERE age >= #{age} ORDER BY id")
def names_from_age(age: int) -> list[str]: ...


@insert("INSERT INTO quickstart_users (name, age, city) VALUES (#{name}, #{age}, #{city})")
def add_user(name: str, age: int, city: str = "Oslo") -> int: ...


# Every call of sign_up runs on "main" inside one transaction: all its rows, or none.
@datasource("main", transactional=True)
def sign_up(names):
    for name in names:
        add_user(name, 30)


# The servers "main" can run on: the data-source type, its URL scheme and default port.
SERVERS = {"mysql": ("MySQL", "mysql+pymysql", 3306),
           "postgresql": ("PostgreSQL", "postgresql+psycopg", 5432)}


def server_source(db_type, url):
    """A data-source dict from a URL such as mysql+pymysql://user:pw@host:3306/db."""
    name, scheme, port = SERVERS[db_type]
    u = make_url(url)
    if u.get_backend_name() != db_type:
        raise SystemExit(f"--{db_type} expects a {scheme}:// URL, not {url!r}")
    return {"db_type": db_type, "host": u.host or "localhost", "port": u.port or port,
            "user": u.username or "", "password": u.password or "", "database": u.database}


def show(call, value, indent=""):
    """One call and its result; the rows of a list or a page one per line."""
    rows = value["list"] if isinstance(value, dict) and "list" in value else value
    if isinstance(rows, list) and rows and not isinstance(rows[0], (str, int)):
        rest = {k: v for k, v in value.items() if k != "list"} if rows is not value else ""
        print(f"{indent}{call} -> {rest}".rstrip())
        for row in rows:
            print(f"{indent}    {row!r}")
    else:
        print(f"{indent}{call} -> {value!r}")


def title(text):
    print(f"\n== {text}")


def main(server=None, url=None):
    sources = {"main": server_source(server, url) if server else
               {"db_type": "sqlite", "sqlite_path": "main.db"},
               "archive": {"db_type": "sqlite", "sqlite_path": "archive.db"}}

    title("configuration: two data sources, the mapper files under examples/mappers")
    # The first WispConfig loads every mapper file under MAPPERS, makes an engine per data
    # source, and prints the data sources (passwords as ***).
    WispConfig(DBConfig(primary="main", mapper_xml_path=MAPPERS, **sources))
    print("mapper namespaces:", list(WispConfig.wisp_mapper_dict))
    for entry in WispConfig.datasource.values():
        Base.metadata.drop_all(entry["db"])
        Base.metadata.create_all(entry["db"])

    title("inherited methods of UserMapper(BaseMapper[User])")
    users = UserMapper()
    show("insert({'name': 'ann', 'age': 34, 'city': 'Oslo'})",
         users.insert({"name": "ann", "age": 34, "city": "Oslo"}))
    show("save_batch([bob, cid, dee, eve])", users.save_batch([
        {"name": "bob", "age": 17, "city": "Rome"}, {"name": "cid", "age": 51, "city": "Lima"},
        {"name": "dee", "age": 22, "city": "Rome"}, {"name": "eve", "age": 45, "city": "Kyiv"}]))
    show("select_by_id(1)", users.select_by_id(1))
    show("select_all()", users.select_all())
    show("update_by_id({'id': 2, 'age': 18})", users.update_by_id({"id": 2, "age": 18}))
    show("delete_by_id(4)", users.delete_by_id(4))
    show("select_all(select(User.name).where(User.age > 40))",
         users.select_all(select(User.name).where(User.age > 40)))

    title("an XML-mapped method: dynamic SQL with where / if / foreach")
    statements = WispConfig.wisp_mapper_dict["UserMapper"]
    for call, args in (("search(min_age=30)", {"min_age": 30}),
                       ("search(cities=['Rome', 'Kyiv'])", {"cities": ["Rome", "Kyiv"]}),
                       ("search(min_age=18, cities=['Rome'])", {"min_age": 18, "cities": ["Rome"]}),
                       ("search()", {})):
        sql, binds = statements.select("search", dict(args))  # what the call sends
        print(f"{call}\n    sql:   {sql.text}\n    binds: {binds}")
        show("result", users.search(**args), indent="    ")

    title("a page: the rows of one page and the total")
    show("search(min_age=18, page=Page(1, 2))", users.search(min_age=18, page=Page(1, 2)))
    show("search(min_age=18, page=Page(2, 2))", users.search(min_age=18, page=Page(2, 2)))
    show("select_page_by_orm(select(User).order_by(User.age), Page(1, 3))",
         users.select_page_by_orm(select(User).order_by(User.age), Page(1, 3)))

    title("decorated functions: select_one, select_list, insert")
    show("count_users()", count_users())
    show("names_from_age(30)", names_from_age(30))
    show("add_user('fay', 29)", add_user("fay", 29))
    show("names_from_age(0)", names_from_age(0))

    title("awaited: the same call from a coroutine, on the data source's async engine")
    show("await AsyncUserMapper().select_by_id(1)",
         asyncio.run(AsyncUserMapper().select_by_id(1)))

    title("switch_datasource: the same calls on the data source 'archive'")
    with switch_datasource("archive"):
        show("add_user('old', 90, 'Bern')", add_user("old", 90, "Bern"))
        show("users.select_all()", users.select_all())
        show("count_users()", count_users())
    show("count_users() back on 'main'", count_users())

    title("a transaction that rolls back")
    try:
        sign_up(["gus", "hal", "ann"])  # 'ann' exists: the third insert fails
    except IntegrityError:
        print("sign_up(['gus', 'hal', 'ann']) -> IntegrityError (duplicate name 'ann'), rolled back")
    show("names_from_age(30)", names_from_age(30))
    sign_up(["gus", "hal"])
    show("sign_up(['gus', 'hal']); names_from_age(30)", names_from_age(30))

    if server:
        Base.metadata.drop_all(WispConfig.datasource["main"]["db"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    servers = parser.add_mutually_exclusive_group()
    servers.add_argument("--mysql", metavar="URL", help="run 'main' on this MySQL/MariaDB database")
    servers.add_argument("--postgresql", metavar="URL",
                         help="run 'main' on this PostgreSQL database")
    options = parser.parse_args()
    server = next((s for s in SERVERS if getattr(options, s)), None)
    print("wisp quickstart: 'main' on " + (SERVERS[server][0] if server else "SQLite")
          + ", 'archive' on SQLite, SQLite files in a temporary directory")
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="wisp-quickstart-") as tmp:
        os.chdir(tmp)  # the SQLite files main.db and archive.db live here
        try:
            main(server, getattr(options, server) if server else None)
        finally:
            os.chdir(home)
