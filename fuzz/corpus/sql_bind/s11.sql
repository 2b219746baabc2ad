EXPLAIN QUERY PLAN SELECT t.a, p.name FROM t JOIN p ON p.id = t.a LEFT JOIN c ON c.p_id = p.id WHERE t.b LIKE 'x%' AND (t.a > 1 OR (t.a = 1 AND t.b > 'q')) ORDER BY t.a LIMIT 5;
SELECT * FROM (SELECT a, b FROM t WHERE b > 'x') s, w WHERE s.a = w.v AND w.k IN ('a', 'b') GROUP BY s.a;
SELECT x FROM (SELECT a x, b FROM t UNION ALL SELECT id, name FROM p ORDER BY 2 LIMIT 3) UNION SELECT k FROM w;
WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 9) SELECT * FROM r, v WHERE v.a = r.i;
UPDATE p SET name = 'z' WHERE id = 3 OR name = 'q'; DELETE FROM t WHERE a IN (1, 2) AND rowid > 4;
INSERT INTO t VALUES (1, 'a'), (-2, 'b'), (3.5, 'c');
