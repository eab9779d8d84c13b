-- Sample rows for tests and local runs. Loading them again replaces the earlier sample rows.

DELETE FROM `mch`;
DELETE FROM `section_mch`;
DELETE FROM `apps`;
DELETE FROM `channels`;

INSERT INTO `mch` (`id`, `open_id`, `name`, `secret`, `desc`, `notify_method`, `notify_endpoint`,
                   `only_success`, `ctime`, `update_time`) VALUES
  (1, 'op-acme', 'acme', 'acme-secret', 'Acme shop', 1, 'https://acme.example/notify', 1,
   '2024-01-02 03:04:05', '2024-05-06 07:08:09.500000'),
  (2, 'op-globex', 'globex', 'globex-secret', 'Globex', 2, 'https://globex.example/hook', 0,
   '2024-02-03 04:05:06', '2024-02-03 04:05:06'),
  (3, 'op-initech', 'initech', 'initech-secret', 'Initech', 1, 'https://initech.example/n', 2,
   '2024-03-04 05:06:07', '2024-03-04 05:06:07.000123'),
  (4, 'op-nodesc', 'nodesc', 'nodesc-secret', NULL, 0, '', 0,
   '2024-04-05 06:07:08', '2024-04-05 06:07:08'),
  (5, 'op-ohare', 'O''Hare Foods', 'ohare-secret', 'Café ☕ "quoted"', 1, 'https://ohare.example', 1,
   '2024-05-06 07:08:09', '2024-05-06 07:08:09'),
  (6, 'op-empty', 'empty', 'empty-secret', '', 0, '', 0,
   '2024-06-07 08:09:10', '2024-06-07 08:09:10');

-- sales: several merchants in force and one retired; ops: one merchant; orphan: its merchant is
-- gone; retired: no merchant in force; it's: a quote in the name.
INSERT INTO `section_mch` (`id`, `section_name`, `mch_id`, `status`) VALUES
  (1, 'sales', 1, 0),
  (2, 'sales', 2, 0),
  (3, 'sales', 3, 1),
  (4, 'ops', 3, 0),
  (5, 'orphan', 999, 0),
  (6, 'retired', 1, 1),
  (7, 'it''s', 5, 0);

INSERT INTO `apps` (`id`, `mch_id`, `app`, `name`, `channel`, `status`) VALUES
  (1, 1, 'game1', 'Game One', 'ch_a', 1),
  (2, 1, 'game1', 'Game One (B)', 'ch_b', 1),
  (3, 1, 'game2', 'Game Two', 'ch_a', 1),
  (4, 1, 'game3', 'Old Game', 'ch_a', 0),
  (5, 2, 'gx', 'Globex App', 'gx_main', 1);

INSERT INTO `channels` (`id`, `mch_id`, `channel`, `name`, `status`, `minigame`) VALUES
  (1, 1, 'ch_a', 'Channel A', 1, 0),
  (2, 1, 'ch_b', 'Channel B', 1, 1),
  (3, 1, 'ch_c', 'Channel C', 0, 0),
  (4, 1, 'ch_d', 'Channel D', 0, 1),
  (5, 2, 'gx_main', 'Globex Main', 1, 0);
