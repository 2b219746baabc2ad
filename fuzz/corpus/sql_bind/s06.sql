CREATE INDEX i ON c(lower(x) COLLATE nocase) WHERE x > random();
CREATE INDEX j ON t(date('now'), a + ?);