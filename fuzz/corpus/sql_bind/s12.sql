INSERT INTO c(x, p_id) VALUES (1, 2), (3, NULL), (- 4, 'five');
