#!/usr/bin/python3
"""Records the SQL, with its parameters, that Django, SQLAlchemy and Peewee
send through Python's sqlite3 for their own migrations and for typical ORM
work, as the fixtures the engine's ORM replay test runs statement by
statement beside SQLite.

Run by hand, with the Debian packages python3-django, python3-sqlalchemy and
python3-peewee installed (apt-get install python3-django python3-sqlalchemy
python3-peewee):

    /usr/bin/python3 scripts/record_orm_sql.py [--only django|sqlalchemy|peewee]

It writes src/engine/tests/fixtures/orm/<orm>.jsonl: one statement a line,
{"sql": text, "params": [value, ...]}, a value being null, {"i": integer},
{"r": real}, {"t": text} or {"b": hex of a blob}. Every statement SQLite ran
is there, the BEGIN and COMMIT Python's sqlite3 adds itself among them, in
the order they ran.
"""

import argparse
import datetime
import decimal
import json
import os
import sqlite3
import sys
import tempfile
import uuid
import warnings

warnings.simplefilter("ignore")
os.environ.setdefault("SQLALCHEMY_SILENCE_UBER_WARNING", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "engine", "tests", "fixtures", "orm")


def cell(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return {"i": int(value)}
    if isinstance(value, int):
        return {"i": value}
    if isinstance(value, float):
        return {"r": value}
    if isinstance(value, str):
        return {"t": value}
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"b": bytes(value).hex()}
    adapter = sqlite3.adapters.get((type(value), sqlite3.PrepareProtocol))
    if adapter is not None:
        return cell(adapter(value))
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return {"t": value.isoformat(" ") if isinstance(value, datetime.datetime) else value.isoformat()}
    if isinstance(value, (decimal.Decimal, uuid.UUID)):
        return {"t": str(value)}
    raise TypeError("no recording for a parameter of type %s" % type(value).__name__)


class Recorder:
    """Pairs what SQLite runs (its trace) with the text and parameters the
    ORM handed to sqlite3: a statement run inside an ORM call is recorded
    with that call's text and its next parameter row; anything else (the
    BEGIN and COMMIT sqlite3 issues itself, a script's statements) with the
    text SQLite reports."""

    def __init__(self):
        self.records = []
        self.pending = None  # (sql, [parameter rows]) of the ORM call running
        self.consumed = False

    def attach(self, connection):
        connection.set_trace_callback(self.trace)

    def trace(self, text):
        if text.startswith("--"):  # a trigger's program
            return
        if self.pending is not None:
            sql, rows = self.pending
            implicit = text == "BEGIN " and sql.strip().upper() != "BEGIN"
            if not implicit and rows is not None:
                params = rows.pop(0) if rows else []
                self.records.append({"sql": sql, "params": [cell(p) for p in params]})
                self.consumed = True
                return
        self.records.append({"sql": text, "params": []})

    def call(self, sql, rows, run):
        """Runs one ORM call of `sql` over the parameter rows (None for a
        script, whose statements are recorded as SQLite reports them)."""
        outer = self.pending
        self.pending = (sql, None if rows is None else [list(r) if r is not None else [] for r in rows])
        self.consumed = False
        try:
            return run()
        except Exception:
            # Refused before it ran (SQLite traces a statement when it steps):
            # recorded all the same, its error is part of the replay.
            if rows is not None and not self.consumed:
                first = rows[0] if rows else []
                self.records.append({"sql": sql, "params": [cell(p) for p in (first or [])]})
            raise
        finally:
            self.pending = outer

    def write(self, name):
        os.makedirs(OUT, exist_ok=True)
        path = os.path.join(OUT, name + ".jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for r in self.records:
                f.write(json.dumps(r, ensure_ascii=False, sort_keys=True) + "\n")
        print("%s: %d statements" % (os.path.relpath(path), len(self.records)))


def params_list(params):
    if params is None:
        return []
    if isinstance(params, dict):
        raise TypeError("named parameters are not recorded")
    return list(params)


# ---------------------------------------------------------------- Django

DJANGO_MODELS = '''
from django.db import models


class Category(models.Model):
    name = models.CharField(max_length=50, unique=True)
    parent = models.ForeignKey("self", null=True, blank=True, on_delete=models.SET_NULL)


class Tag(models.Model):
    label = models.CharField(max_length=30)


class Product(models.Model):
    name = models.CharField(max_length=120)
    price = models.DecimalField(max_digits=8, decimal_places=2)
    category = models.ForeignKey(Category, on_delete=models.CASCADE, related_name="products")
    tags = models.ManyToManyField(Tag, blank=True)
    data = models.JSONField(default=dict)
    stock = models.IntegerField(default=0)
    created = models.DateTimeField(auto_now_add=True)
    updated = models.DateTimeField(auto_now=True)
    deleted_at = models.DateTimeField(null=True, blank=True)

    class Meta:
        unique_together = [("name", "category")]


class Review(models.Model):
    product = models.ForeignKey(Product, on_delete=models.CASCADE)
    stars = models.SmallIntegerField()
    body = models.TextField(blank=True)
'''

DJANGO_MIGRATION_1 = '''
from django.db import migrations, models
import django.db.models.deletion


class Migration(migrations.Migration):
    initial = True
    dependencies = []
    operations = [
        migrations.CreateModel(
            name="Category",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("name", models.CharField(max_length=50, unique=True)),
                ("parent", models.ForeignKey(blank=True, null=True, on_delete=django.db.models.deletion.SET_NULL, to="shop.category")),
            ],
        ),
        migrations.CreateModel(
            name="Tag",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("label", models.CharField(max_length=20)),
            ],
        ),
        migrations.CreateModel(
            name="Product",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("name", models.CharField(max_length=80)),
                ("price", models.DecimalField(decimal_places=2, max_digits=8)),
                ("created", models.DateTimeField(auto_now_add=True)),
                ("updated", models.DateTimeField(auto_now=True)),
                ("category", models.ForeignKey(on_delete=django.db.models.deletion.CASCADE, related_name="products", to="shop.category")),
                ("tags", models.ManyToManyField(blank=True, to="shop.Tag")),
            ],
            options={"unique_together": {("name", "category")}},
        ),
    ]
'''

DJANGO_MIGRATION_2 = '''
from django.db import migrations, models
import django.db.models.deletion


class Migration(migrations.Migration):
    dependencies = [("shop", "0001_initial")]
    operations = [
        migrations.AlterField(model_name="tag", name="label", field=models.CharField(max_length=30)),
        migrations.AlterField(model_name="product", name="name", field=models.CharField(max_length=120)),
        migrations.AddField(model_name="product", name="data", field=models.JSONField(default=dict)),
        migrations.AddField(model_name="product", name="stock", field=models.IntegerField(default=0)),
        migrations.AddField(model_name="product", name="deleted_at", field=models.DateTimeField(blank=True, null=True)),
        migrations.CreateModel(
            name="Review",
            fields=[
                ("id", models.AutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID")),
                ("stars", models.SmallIntegerField()),
                ("body", models.TextField(blank=True)),
                ("product", models.ForeignKey(on_delete=django.db.models.deletion.CASCADE, to="shop.product")),
            ],
        ),
    ]
'''


def record_django(workdir):
    app = os.path.join(workdir, "shop")
    os.makedirs(os.path.join(app, "migrations"))
    for path, text in [("__init__.py", ""), ("models.py", DJANGO_MODELS), ("migrations/__init__.py", ""),
                       ("migrations/0001_initial.py", DJANGO_MIGRATION_1),
                       ("migrations/0002_product_fields.py", DJANGO_MIGRATION_2)]:
        with open(os.path.join(app, path), "w") as f:
            f.write(text)
    sys.path.insert(0, workdir)

    import django
    from django.conf import settings

    settings.configure(
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.path.join(workdir, "django.db")}},
        INSTALLED_APPS=["django.contrib.auth", "django.contrib.contenttypes", "django.contrib.sessions",
                        "django.contrib.admin", "django.contrib.messages", "shop"],
        USE_TZ=True,
        TIME_ZONE="UTC",
        SECRET_KEY="recording-only",
        DEFAULT_AUTO_FIELD="django.db.models.AutoField",
        PASSWORD_HASHERS=["django.contrib.auth.hashers.MD5PasswordHasher"],
    )
    from django.db.backends.sqlite3 import base

    recorder = Recorder()
    wrapper = base.SQLiteCursorWrapper
    plain_execute, plain_many = wrapper.execute, wrapper.executemany

    def execute(self, query, params=None):
        if params is None:
            return recorder.call(query, [[]], lambda: plain_execute(self, query, params))
        converted = self.convert_query(query)
        return recorder.call(converted, [params_list(params)], lambda: plain_execute(self, query, params))

    def executemany(self, query, param_list):
        rows = [params_list(p) for p in param_list]
        converted = self.convert_query(query)
        return recorder.call(converted, rows, lambda: plain_many(self, query, rows))

    wrapper.execute, wrapper.executemany = execute, executemany
    plain_connect = base.DatabaseWrapper.get_new_connection

    def get_new_connection(self, conn_params):
        connection = plain_connect(self, conn_params)
        recorder.attach(connection)
        return connection

    # The PRAGMAs of a new connection run before the trace is attached: the
    # connection is opened once more through the recorder, below.
    base.DatabaseWrapper.get_new_connection = get_new_connection
    django.setup()

    from django.core.management import call_command
    from django.db import connection, transaction
    from django.db.models import Count, Exists, F, OuterRef, Q, Subquery, Sum, Window
    from django.db.models.functions import Now, RowNumber

    connection.ensure_connection()
    with connection.cursor() as cursor:
        cursor.execute("PRAGMA foreign_keys = ON")
        cursor.execute("PRAGMA legacy_alter_table = OFF")
    call_command("migrate", verbosity=0, interactive=False)

    from django.contrib.auth.models import Group, Permission, User
    from shop.models import Category, Product, Review, Tag

    admin = User.objects.create_superuser("admin", "admin@example.com", "pw")
    alice = User.objects.create_user("alice", "alice@example.com", "pw", first_name="Alice")
    editors = Group.objects.create(name="editors")
    editors.permissions.set(Permission.objects.filter(codename__startswith="change_")[:3])
    alice.groups.add(editors)
    User.objects.filter(username="alice").update(last_login=Now())

    tools = Category.objects.create(name="tools")
    garden = Category.objects.create(name="garden", parent=tools)
    Tag.objects.bulk_create([Tag(label="red"), Tag(label="blue")])
    red, blue = Tag.objects.get(label="red"), Tag.objects.get(label="blue")
    hammer = Product.objects.create(name="hammer", price=decimal.Decimal("9.99"), category=tools,
                                    data={"weight": 1.5, "colors": ["red"]}, stock=3)
    hammer.tags.add(red, blue)
    Product.objects.bulk_create([
        Product(name="rake", price=decimal.Decimal("19.50"), category=garden, data={"weight": 2}),
        Product(name="hose", price=decimal.Decimal("25.00"), category=garden, data={"length": 20}),
    ])
    rake = Product.objects.get(name="rake")
    rake.tags.add(red)
    Review.objects.create(product=hammer, stars=5, body="solid")
    Review.objects.create(product=hammer, stars=3)
    Category.objects.get_or_create(name="tools")
    Category.objects.get_or_create(name="kitchen")
    Category.objects.update_or_create(name="kitchen", defaults={"parent": tools})

    list(Product.objects.select_related("category").order_by("name"))
    list(Product.objects.prefetch_related("tags").order_by("-price"))
    list(Product.objects.filter(data__weight__gt=1).values_list("name", flat=True))
    list(Product.objects.filter(data__has_key="colors").values("name"))
    list(Product.objects.filter(Q(price__lt=20) | Q(tags__label="blue")).distinct().order_by("id"))
    list(Category.objects.annotate(n=Count("products")).order_by("name").values("name", "n"))
    list(Product.objects.aggregate(total=Sum("price"), n=Count("id")).items())
    list(Product.objects.annotate(has_review=Exists(Review.objects.filter(product=OuterRef("pk")))).values("name", "has_review"))
    list(Product.objects.annotate(top=Subquery(Review.objects.filter(product=OuterRef("pk")).order_by("-stars").values("stars")[:1])).values("name", "top"))
    list(Product.objects.annotate(rank=Window(expression=RowNumber(), order_by=F("price").desc())).values("name", "rank"))
    list(Product.objects.filter(created__lte=Now()).values_list("name", flat=True))
    Product.objects.filter(pk=hammer.pk).update(stock=F("stock") + 1, updated=Now())
    Product.objects.filter(name="hose").update(deleted_at=Now())
    list(Product.objects.filter(deleted_at__isnull=True).order_by("name").values("name"))
    with transaction.atomic():
        Product.objects.filter(name="rake").update(price=decimal.Decimal("17.00"))
        try:
            with transaction.atomic():
                Category.objects.create(name="tools")
        except Exception:
            pass
    Product.objects.filter(name="hose").delete()
    garden.delete()
    list(Product.objects.values_list("name", flat=True).order_by("name"))
    User.objects.filter(is_superuser=True).count()
    Tag.objects.exclude(product__isnull=False).delete()
    # Unique constraints read back the way AlterUniqueTogether reads them.
    with connection.cursor() as cursor:
        connection.introspection.get_constraints(cursor, "shop_product")
        connection.introspection.get_table_list(cursor)
        connection.introspection.get_relations(cursor, "shop_product")
    connection.close()
    recorder.write("django")


# ---------------------------------------------------------------- SQLAlchemy

def record_sqlalchemy(workdir):
    import sqlalchemy as sa
    from sqlalchemy import event, func, text
    from sqlalchemy.dialects.sqlite import insert
    from sqlalchemy.orm import Session, declarative_base, relationship

    recorder = Recorder()
    engine = sa.create_engine("sqlite:///" + os.path.join(workdir, "sqlalchemy.db"))
    dialect = engine.dialect
    plain_execute, plain_many, plain_no_params = dialect.do_execute, dialect.do_executemany, dialect.do_execute_no_params

    def do_execute(cursor, statement, parameters, context=None):
        return recorder.call(statement, [params_list(parameters)],
                             lambda: plain_execute(cursor, statement, parameters, context))

    def do_executemany(cursor, statement, parameters, context=None):
        rows = [params_list(p) for p in parameters]
        return recorder.call(statement, rows, lambda: plain_many(cursor, statement, parameters, context))

    def do_execute_no_params(cursor, statement, context=None):
        return recorder.call(statement, [[]], lambda: plain_no_params(cursor, statement, context))

    dialect.do_execute, dialect.do_executemany, dialect.do_execute_no_params = do_execute, do_executemany, do_execute_no_params

    @event.listens_for(engine, "connect")
    def on_connect(dbapi_connection, record):
        recorder.attach(dbapi_connection)
        dbapi_connection.execute("PRAGMA foreign_keys=ON")

    Base = declarative_base()

    class Account(Base):
        __tablename__ = "accounts"
        id = sa.Column(sa.Integer, primary_key=True)
        email = sa.Column(sa.String(120), nullable=False, unique=True)
        created_at = sa.Column(sa.DateTime, nullable=False, server_default=func.now())
        seen_at = sa.Column(sa.DateTime, server_default=sa.text("CURRENT_TIMESTAMP"))
        expires = sa.Column(sa.Integer, nullable=False, server_default=sa.text("(unixepoch() + 3600)"))
        active = sa.Column(sa.Boolean, nullable=False, server_default=sa.true())
        orders = relationship("Order", back_populates="account", cascade="all, delete-orphan")

    class Order(Base):
        __tablename__ = "orders"
        id = sa.Column(sa.Integer, primary_key=True)
        account_id = sa.Column(sa.ForeignKey("accounts.id", ondelete="CASCADE"), nullable=False, index=True)
        total = sa.Column(sa.Numeric(10, 2), nullable=False)
        placed_at = sa.Column(sa.DateTime, nullable=False, server_default=func.now())
        note = sa.Column(sa.Text)
        account = relationship("Account", back_populates="orders")

    counters = sa.Table("counters", Base.metadata,
                        sa.Column("name", sa.String, primary_key=True),
                        sa.Column("hits", sa.Integer, nullable=False, server_default="0"),
                        sa.Column("touched", sa.String, server_default=func.datetime("now")))

    Base.metadata.create_all(engine)

    with Session(engine) as session:
        a = Account(email="a@example.com")
        b = Account(email="b@example.com", active=False)
        session.add_all([a, b])
        session.flush()
        session.add_all([Order(account=a, total=decimal.Decimal("10.50"), note="first"),
                         Order(account=a, total=decimal.Decimal("3.25")),
                         Order(account=b, total=decimal.Decimal("99.00"))])
        session.commit()
        session.query(Account).filter(Account.active.is_(True)).order_by(Account.email).all()
        session.query(Account.email, func.count(Order.id), func.sum(Order.total)).join(Order).group_by(Account.email).order_by(Account.email).all()
        session.query(Order).filter(Order.placed_at <= func.now()).count()
        a.email = "a2@example.com"
        session.commit()
        session.query(Account).filter_by(email="b@example.com").update({Account.seen_at: func.now()}, synchronize_session=False)
        session.commit()
        session.get(Account, a.id).orders
        session.delete(b)
        session.commit()

    with engine.begin() as conn:
        for name in ["home", "about", "home"]:
            stmt = insert(counters).values(name=name, hits=1)
            stmt = stmt.on_conflict_do_update(index_elements=[counters.c.name],
                                              set_={"hits": counters.c.hits + 1, "touched": func.datetime("now")})
            conn.execute(stmt)
        conn.execute(insert(counters).values(name="about").on_conflict_do_nothing())
        conn.execute(sa.select(counters).order_by(counters.c.name)).all()
        totals = sa.select(Order.account_id, func.sum(Order.total).label("spent")).group_by(Order.account_id).cte("totals")
        conn.execute(sa.select(Account.email, totals.c.spent).join(totals, totals.c.account_id == Account.id)).all()
        conn.execute(text("INSERT INTO accounts (email) VALUES (:e) RETURNING id, email, typeof(created_at), length(created_at), active"), {"e": "c@example.com"}).all()
        conn.execute(text("UPDATE accounts SET seen_at = CURRENT_TIMESTAMP WHERE email = :e RETURNING typeof(seen_at)"), {"e": "c@example.com"}).all()
        conn.execute(sa.select(Account.email, Account.expires - func.unixepoch() <= 3600).order_by(Account.email)).all()

    inspector = sa.inspect(engine)
    for table in inspector.get_table_names():
        inspector.get_columns(table)
        inspector.get_pk_constraint(table)
        inspector.get_foreign_keys(table)
        inspector.get_indexes(table)
        inspector.get_unique_constraints(table)
    reflected = sa.MetaData()
    reflected.reflect(engine)
    Base.metadata.drop_all(engine)
    engine.dispose()
    recorder.write("sqlalchemy")


# ---------------------------------------------------------------- Peewee

def record_peewee(workdir):
    import peewee as pw
    from playhouse import migrate as pm

    recorder = Recorder()

    class RecordingDatabase(pw.SqliteDatabase):
        def _add_conn_hooks(self, connection):
            recorder.attach(connection)
            super()._add_conn_hooks(connection)

        def execute_sql(self, sql, params=None, commit=pw.SENTINEL):
            return recorder.call(sql, [params_list(params)], lambda: super(RecordingDatabase, self).execute_sql(sql, params, commit))

    db = RecordingDatabase(os.path.join(workdir, "peewee.db"), pragmas={"foreign_keys": 1, "cache_size": -8000})

    class BaseModel(pw.Model):
        class Meta:
            database = db

    class Author(BaseModel):
        name = pw.CharField(unique=True)
        joined = pw.DateTimeField(constraints=[pw.SQL("DEFAULT CURRENT_TIMESTAMP")])

    class Post(BaseModel):
        author = pw.ForeignKeyField(Author, backref="posts", on_delete="CASCADE")
        title = pw.CharField()
        body = pw.TextField(default="")
        published = pw.BooleanField(default=False)
        created = pw.DateTimeField(default=datetime.datetime(2024, 5, 1, 12, 0, 0))

        class Meta:
            indexes = ((("author", "title"), True),)

    db.connect()
    db.create_tables([Author, Post])
    ann = Author.create(name="ann")
    bob = Author.create(name="bob")
    Post.create(author=ann, title="hello", body="first post", published=True)
    Post.insert_many([{"author": bob, "title": "draft %d" % i} for i in range(3)]).execute()
    Post.insert(author=ann, title="hello", body="again").on_conflict(
        conflict_target=[Post.author, Post.title], update={Post.body: "replaced"}).execute()
    Author.insert(name="ann").on_conflict_ignore().execute()
    list(Post.select(Post, Author).join(Author).where(Post.published == False).order_by(Post.title))  # noqa: E712
    list(Author.select(Author.name, pw.fn.COUNT(Post.id).alias("n")).join(Post, pw.JOIN.LEFT_OUTER).group_by(Author.name).order_by(Author.name).tuples())
    Post.update(published=True).where(Post.title.startswith("draft")).execute()
    list(Post.select().where(Post.created < pw.SQL("CURRENT_TIMESTAMP")).tuples())
    with db.atomic():
        Post.delete().where(Post.title == "draft 0").execute()
        with db.atomic():
            Author.update(name="robert").where(Author.name == "bob").execute()

    migrator = pm.SqliteMigrator(db)
    rating = pw.IntegerField(default=0)
    pm.migrate(
        migrator.add_column("post", "rating", rating),
        migrator.rename_column("post", "body", "content"),
        migrator.add_index("post", ("rating",), False),
        migrator.drop_column("post", "published"),
        migrator.add_not_null("post", "content"),
        migrator.rename_table("author", "writer"),
    )
    db.execute_sql("SELECT * FROM post ORDER BY id")
    db.execute_sql("SELECT name, typeof(joined), length(joined) FROM writer ORDER BY id")
    db.get_tables()
    db.get_columns("post")
    db.get_indexes("post")
    db.get_foreign_keys("post")
    db.close()
    recorder.write("peewee")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", choices=["django", "sqlalchemy", "peewee"])
    args = parser.parse_args()
    for name, record in [("django", record_django), ("sqlalchemy", record_sqlalchemy), ("peewee", record_peewee)]:
        if args.only and args.only != name:
            continue
        with tempfile.TemporaryDirectory() as workdir:
            record(workdir)


if __name__ == "__main__":
    main()
