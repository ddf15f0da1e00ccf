-- Tables that promotion-consumer reads and writes.
--
-- The service never creates or alters tables; run this once against the
-- servers of the `db` section (schemas promotion, main and users) and of the
-- `maindb` section (the database that section selects; here `main`, which
-- holds tusertableex). When both sections point at one server, as in the
-- local stack, this file sets up everything.
--
-- Column types follow the values the service writes:
--   * user, app and channel ids are unsigned 64-bit (BIGINT UNSIGNED);
--   * counters and increments are signed 64-bit (BIGINT), NOT NULL DEFAULT 0,
--     because an increment is written as `col = col + n` and NULL + n is NULL;
--   * times are the producers' texts ("2021-03-02 08:00:00"), compared by
--     their first ten characters, so they are VARCHAR, not DATETIME;
--   * game tallies are small JSON objects ({"12":3,"7":10}) kept as TEXT.
-- `promotion.users.id` must be unique: the service inserts with INSERT IGNORE
-- and relies on a second insert for the same user being ignored.

CREATE DATABASE IF NOT EXISTS promotion CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS main CHARACTER SET utf8mb4;
CREATE DATABASE IF NOT EXISTS users CHARACTER SET utf8mb4;

-- One row per user, folded from the topics login, login2, enterexit and
-- promotion, and completed from the account service for users who have none.
CREATE TABLE IF NOT EXISTS promotion.users (
  id               BIGINT UNSIGNED NOT NULL COMMENT 'user id',
  -- latest login (topic login)
  appid            BIGINT UNSIGNED NOT NULL DEFAULT 0 COMMENT 'app of the latest login',
  channelid        BIGINT UNSIGNED NOT NULL DEFAULT 0 COMMENT 'channel of the latest login',
  productid        BIGINT          NOT NULL DEFAULT 0 COMMENT 'product of appid/channelid (main.apps)',
  platform         BIGINT          NOT NULL DEFAULT 0 COMMENT '1 or 2 from main.apps.platform_id 12/11, 0 unknown',
  lastlogintime    VARCHAR(32)     NOT NULL DEFAULT '' COMMENT 'time text of the latest login',
  ad_today         BIGINT          NOT NULL DEFAULT 0 COMMENT 'ads seen today',
  share_today      BIGINT          NOT NULL DEFAULT 0 COMMENT 'shares today',
  onlinetime_today BIGINT          NOT NULL DEFAULT 0 COMMENT 'online time today',
  -- registration (topic login2, or the account service)
  reg_appid        BIGINT UNSIGNED NOT NULL DEFAULT 0,
  reg_channelid    BIGINT UNSIGNED NOT NULL DEFAULT 0,
  reg_productid    BIGINT          NOT NULL DEFAULT 0,
  reg_platform     BIGINT          NOT NULL DEFAULT 0,
  source           VARCHAR(255)    NOT NULL DEFAULT '' COMMENT 'registration source',
  regtime          VARCHAR(32)     NOT NULL DEFAULT '' COMMENT 'registration time text',
  devicecode       VARCHAR(255)    NOT NULL DEFAULT '',
  -- profile (account service and users.share)
  sex              TINYINT         NOT NULL DEFAULT 0 COMMENT '1 male, 0 female from the identity number; -1 unknown',
  age              BIGINT          NOT NULL DEFAULT 0,
  region           BIGINT          NOT NULL DEFAULT 0 COMMENT 'city code',
  logindays        BIGINT          NOT NULL DEFAULT 0,
  ad               BIGINT          NOT NULL DEFAULT 0,
  share            BIGINT          NOT NULL DEFAULT 0,
  fission          BIGINT          NOT NULL DEFAULT 0 COMMENT 'users brought in by shares',
  -- games (topic enterexit)
  onlinetime       BIGINT          NOT NULL DEFAULT 0,
  rounds           BIGINT          NOT NULL DEFAULT 0,
  rounds_today     BIGINT          NOT NULL DEFAULT 0,
  lastgametime     VARCHAR(32)     NOT NULL DEFAULT '' COMMENT 'exit time text of the latest game',
  oftengames       TEXT            NULL COMMENT 'rounds per game id, JSON object',
  reg_playgame     TEXT            NULL COMMENT 'rounds per game id on the registration day, JSON object',
  reg_gametime     BIGINT          NOT NULL DEFAULT 0 COMMENT 'online time on the registration day',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Lookup of product and platform by app and channel (read once per pair).
CREATE TABLE IF NOT EXISTS main.apps (
  app_id      BIGINT UNSIGNED NOT NULL,
  channel_id  BIGINT UNSIGNED NOT NULL,
  product_id  BIGINT          NOT NULL DEFAULT 0,
  platform_id INT             NOT NULL DEFAULT 0 COMMENT '11 and 12 are the two known platforms',
  name        VARCHAR(64)     NOT NULL DEFAULT '',
  PRIMARY KEY (app_id, channel_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Share statistics per user; `data` is a JSON object of integers:
-- {"ld": login days, "fu": users brought in, "stt": shares to timeline,
--  "stg": shares to group, "ad": ads seen}.
CREATE TABLE IF NOT EXISTS users.share (
  userid BIGINT UNSIGNED NOT NULL,
  data   TEXT            NOT NULL,
  PRIMARY KEY (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The platform's user table in the `maindb` database; the service sets
-- HomePage to the registration source. Its other columns belong to the
-- platform and are not touched.
CREATE TABLE IF NOT EXISTS main.tusertableex (
  UserID   INT UNSIGNED NOT NULL,
  HomePage VARCHAR(255) NOT NULL DEFAULT '',
  PRIMARY KEY (UserID)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The applied-message record (setting exactly_once): a game exit or a
-- promotion update with increments is written in one transaction with the
-- row of its message, so a message delivered again finds its row and is not
-- counted twice. Rows below a partition's committed position are deleted by
-- the service as it goes; the table holds about one commit interval of
-- messages per partition. One consumer group per table: the rows carry no
-- group. After an operator resets the group's offsets to apply messages
-- again, empty the table first (DELETE FROM promotion.consumer_applied), or
-- the messages still recorded are skipped.
CREATE TABLE IF NOT EXISTS promotion.consumer_applied (
  topic        VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL COMMENT 'topic name as consumed, prefix included',
  partition_no INT          NOT NULL,
  offset_no    BIGINT       NOT NULL,
  PRIMARY KEY (topic, partition_no, offset_no)
) ENGINE=InnoDB;
