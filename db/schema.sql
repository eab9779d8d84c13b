-- Tables of the merchant service's database. The service only reads them. Every statement is
-- safe to run again on a database that already holds the tables.

CREATE TABLE IF NOT EXISTS `mch` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `open_id` VARCHAR(64) NOT NULL DEFAULT '',
  `name` VARCHAR(128) NOT NULL,
  `secret` VARCHAR(128) NOT NULL DEFAULT '',
  `desc` VARCHAR(512) NULL,
  `notify_method` INT NOT NULL DEFAULT 0,
  `notify_endpoint` VARCHAR(512) NOT NULL DEFAULT '',
  `only_success` TINYINT NOT NULL DEFAULT 0,
  `ctime` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `update_time` DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6) ON UPDATE CURRENT_TIMESTAMP(6),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_mch_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Which merchant an organisational section works for; status 0 is in force. mch_id is not a
-- foreign key: a section may outlive its merchant.
CREATE TABLE IF NOT EXISTS `section_mch` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `section_name` VARCHAR(128) NOT NULL,
  `mch_id` BIGINT NOT NULL,
  `status` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_section_mch_section` (`section_name`, `status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A merchant's apps, one row per app code and channel; status 1 is active.
CREATE TABLE IF NOT EXISTS `apps` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `mch_id` BIGINT NOT NULL,
  `app` VARCHAR(64) NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `channel` VARCHAR(64) NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (`id`),
  KEY `idx_apps_mch_app` (`mch_id`, `app`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- A merchant's distribution channels; status 1 is active, minigame 1 marks mini-game channels.
CREATE TABLE IF NOT EXISTS `channels` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `mch_id` BIGINT NOT NULL,
  `channel` VARCHAR(64) NOT NULL,
  `name` VARCHAR(128) NOT NULL DEFAULT '',
  `status` TINYINT NOT NULL DEFAULT 1,
  `minigame` TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_channels_mch_channel` (`mch_id`, `channel`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
