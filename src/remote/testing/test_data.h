/*
 * Four SQL scripts as raw strings, two for each kind of server: one makes the accounts and the
 * databases, the other fills the database qv. The accounts script has to run first, because the
 * data scripts create no database. The MariaDB data script switches to qv itself with USE, while
 * the PostgreSQL one has no such step and must be run over a connection already made to qv. The
 * CREATE statements carry no IF NOT EXISTS, so each script suits a fresh server and a second run
 * meets names already taken.
 */
#pragma once
// The roles, accounts and tables the test servers start with.

namespace qv::remote::testing {

// PostgreSQL hashes a password when CREATE ROLE runs, by the password_encryption of that session.
// The SET lines must therefore stay directly before the roles they are meant for, and the script
// must run in one session: md5_user gets an md5 verifier, scram_user and ssl_user get SCRAM ones.
// CREATE DATABASE is refused inside a transaction block, so the script cannot be wrapped in one
// transaction.
inline constexpr const char* kPostgresRoles = R"sql(
CREATE ROLE trust_user LOGIN;
CREATE ROLE password_user LOGIN PASSWORD 'pw-clear';
SET password_encryption = 'md5';
CREATE ROLE md5_user LOGIN PASSWORD 'pw-md5';
SET password_encryption = 'scram-sha-256';
CREATE ROLE scram_user LOGIN PASSWORD 'pw-scram';
CREATE ROLE ssl_user LOGIN PASSWORD 'pw-ssl';
CREATE DATABASE qv;
CREATE DATABASE empty;
)sql";

// Every kind of column, names that need quoting, two schemas, a two-column
// key, partitions, inheritance and the objects a migration leaves behind.
inline constexpr const char* kPostgresData = R"sql(
CREATE SCHEMA sales;
CREATE TABLE kinds (
  id int8 PRIMARY KEY, i2 int2, i4 int4 NOT NULL, i8 int8, o oid, f4 float4, f8 float8, num numeric,
  m money, flag bool, bin bytea, t text, vc varchar(40), d date, ts timestamptz, j json, u uuid, arr int4[]);
INSERT INTO kinds VALUES
  (1, -32768, -2147483648, -9223372036854775808, 0, -3.5, 'NaN', 1.50, 12.50, true, '\xdeadbeef', 'héllo', 'v',
   '2024-02-29', '2024-02-29 12:34:56.789+00', '{"a": [1, 2]}', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{1,2,3}'),
  (2, 32767, 2147483647, 9223372036854775807, 4294967295, 'Infinity', 'Infinity', -0.000001, -1.00, false, '', '', '',
   '0001-01-01', '1970-01-01 00:00:00+00', 'null', NULL, '{}'),
  (3, NULL, 0, NULL, NULL, '-Infinity', '-Infinity', 123456789012345678901234567890.123, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL),
  (4, 0, 7, 0, 1, 1e-30, 1.7976931348623157e308, 'NaN', 0, true, '\x00ff5c78', E'line\nbreak', 'tab	x',
   '9999-12-31', '2000-06-15 23:59:59+00', '[]', '00000000-0000-0000-0000-000000000000', '{NULL}');
CREATE TABLE sales.orders (region text, n int4, "say ""hi""" text NOT NULL, PRIMARY KEY (n, region));
INSERT INTO sales.orders VALUES ('north', 2, 'x'), ('south', 1, 'y'), ('north', 1, 'z');
CREATE TABLE "odd ""name""" ("a ""b""" int4, c text);
INSERT INTO "odd ""name""" VALUES (1, 'one'), (NULL, NULL);
CREATE TABLE measures (k int4, v text) PARTITION BY RANGE (k);
CREATE TABLE measures_low PARTITION OF measures FOR VALUES FROM (0) TO (100);
CREATE TABLE measures_high PARTITION OF measures FOR VALUES FROM (100) TO (1000);
INSERT INTO measures VALUES (1, 'low'), (150, 'high'), (99, 'low too');
CREATE TABLE parent (a int4);
CREATE TABLE child (b int4) INHERITS (parent);
INSERT INTO parent VALUES (1);
INSERT INTO child VALUES (2, 20), (3, 30);
CREATE TABLE big (id int4 PRIMARY KEY, label text);
INSERT INTO big SELECT g, 'row ' || g FROM generate_series(1, 20000) g;
CREATE VIEW kinds_view AS SELECT id FROM kinds;
CREATE MATERIALIZED VIEW kinds_matview AS SELECT id FROM kinds;
CREATE SEQUENCE counter;
CREATE FUNCTION keep_row() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END';
CREATE TRIGGER keep BEFORE INSERT ON sales.orders FOR EACH ROW EXECUTE FUNCTION keep_row();
GRANT USAGE ON SCHEMA sales TO PUBLIC;
GRANT SELECT ON ALL TABLES IN SCHEMA public, sales TO PUBLIC;
)sql";

// The ed25519 plugin must be installed before the account ed can be created with it. The passwords
// of native and needs_ssl repeat kMysqlNativePassword and kMysqlSslPassword in servers.h, so
// change them together. Only native is granted the database empty.
inline constexpr const char* kMariadbAccounts = R"sql(
INSTALL SONAME 'auth_ed25519';
CREATE DATABASE qv;
CREATE DATABASE empty;
CREATE USER 'native'@'%' IDENTIFIED BY 'native-pw';
CREATE USER 'needs_ssl'@'%' IDENTIFIED BY 'ssl-pw' REQUIRE SSL;
CREATE USER 'ed'@'%' IDENTIFIED VIA ed25519 USING PASSWORD('ed-pw');
GRANT ALL ON qv.* TO 'native'@'%', 'needs_ssl'@'%', 'ed'@'%';
GRANT ALL ON empty.* TO 'native'@'%';
)sql";

// In kinds, rows 1 and 2 hold the two ends of the integer types, and row 3 is NULL wherever the
// column allows it. TIMESTAMP NULL keeps ts nullable whatever explicit_defaults_for_timestamp
// says. The value 1970-01-01 00:00:01 is the smallest TIMESTAMP in UTC, so the insert needs a
// session time zone that is not east of UTC. The key of pair is (b, a), the reverse of the column
// order: by key, (2, 1) comes before (1, 2).
inline constexpr const char* kMariadbData = R"sql(
USE qv;
CREATE TABLE kinds (
  id INT PRIMARY KEY, ti TINYINT, flag TINYINT(1), si SMALLINT, mi MEDIUMINT, i INT NOT NULL, iu INT UNSIGNED,
  bi BIGINT, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, money DECIMAL(10,2), bt BIT(1), bin VARBINARY(16), bl BLOB,
  t TEXT, vc VARCHAR(40), e ENUM('a','b'), s SET('x','y'), j JSON, dt DATETIME, ts TIMESTAMP NULL, y YEAR,
  dte DATE, shape MULTIPOLYGON);
INSERT INTO kinds VALUES
  (1, -128, 1, -32768, -8388608, -2147483648, 4294967295, -9223372036854775808, 18446744073709551615, -3.5, 1e308,
   12.50, b'1', X'DEADBEEF', X'00FF', 'héllo', 'v', 'a', 'x,y', '{"a": [1, 2]}', '2024-02-29 12:34:56',
   '2024-02-29 12:34:56', 2024, '2024-02-29', NULL),
  (2, 127, 0, 32767, 8388607, 2147483647, 0, 9223372036854775807, 0, 0, -2.2250738585072014e-308, -0.01, b'0', X'',
   X'', '', '', 'b', '', 'null', '1000-01-01 00:00:00', '1970-01-01 00:00:01', 1901, '1000-01-01', NULL),
  (3, NULL, NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL);
CREATE TABLE `odd``name` (`a"b` INT PRIMARY KEY, `c``d` TEXT);
INSERT INTO `odd``name` VALUES (1, 'one'), (2, NULL);
CREATE TABLE pair (a INT, b INT, v TEXT, PRIMARY KEY (b, a));
INSERT INTO pair VALUES (1, 2, 'x'), (2, 1, 'y');
CREATE TABLE parts (k INT, v TEXT) PARTITION BY RANGE (k) (PARTITION p0 VALUES LESS THAN (10),
  PARTITION p1 VALUES LESS THAN MAXVALUE);
INSERT INTO parts VALUES (1, 'low'), (50, 'high');
CREATE VIEW kinds_view AS SELECT id FROM kinds;
CREATE TRIGGER keep BEFORE INSERT ON pair FOR EACH ROW SET NEW.v = NEW.v;
CREATE PROCEDURE proc() SELECT 1;
CREATE FUNCTION fn() RETURNS INT DETERMINISTIC RETURN 1;
)sql";

}  // namespace qv::remote::testing
