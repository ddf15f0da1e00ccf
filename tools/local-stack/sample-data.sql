-- Sample rows of the local stack (after deploy/schema.sql). Times are texts
-- relative to the day the stack runs, so "today" and "a new day" mean what
-- they say when the sample stream arrives.

-- Apps and channels: product and platform (platform_id 12 gives platform 1,
-- 11 gives platform 2).
INSERT INTO main.apps (app_id, channel_id, product_id, platform_id, name) VALUES
  (1001, 20, 105, 12, 'Mahjong, Android store'),
  (1001, 21, 105, 11, 'Mahjong, iOS store'),
  (2002,  1, 207, 12, 'Poker, web');

-- The platform's user table of the main database.
INSERT INTO main.tusertableex (UserID, HomePage) VALUES
  (10001, 'web'), (10002, 'ad-campaign'), (10003, ''), (10004, 'web'), (10005, ''), (10006, '');

-- Share statistics: ld login days, fu users brought in, stt/stg shares to
-- timeline/group, ad ads seen.
INSERT INTO users.share (userid, data) VALUES
  (10001, '{"ld":31,"fu":4,"stt":9,"stg":6,"ad":120}'),
  (10004, '{"ld":12,"fu":3,"stt":5,"stg":2,"ad":40}');

-- Two users who already have a row: alice last logged in and played
-- yesterday (her next login is a new day), bob already logged in today.
SET @yesterday = DATE_FORMAT(NOW() - INTERVAL 1 DAY, '%Y-%m-%d');
SET @today = DATE_FORMAT(NOW(), '%Y-%m-%d');
INSERT INTO promotion.users
  (id, appid, channelid, productid, platform, lastlogintime, ad_today, share_today, onlinetime_today,
   reg_appid, reg_channelid, reg_productid, reg_platform, source, regtime, devicecode,
   sex, age, region, logindays, ad, share, fission,
   onlinetime, rounds, rounds_today, lastgametime, oftengames, reg_playgame, reg_gametime)
VALUES
  (10001, 1001, 20, 105, 1, CONCAT(@yesterday, ' 21:14:09'), 3, 1, 2400,
   1001, 20, 105, 1, 'web', '2021-02-11 09:30:00', 'android-5f2c',
   0, 33, 21, 31, 120, 15, 4,
   86400, 43, 6, CONCAT(@yesterday, ' 21:50:00'), '{"12":40,"7":3}', '{"12":5}', 1800),
  (10002, 1001, 21, 105, 2, CONCAT(@today, ' 00:05:00'), 1, 0, 600,
   1001, 21, 105, 2, 'ad-campaign', '2021-06-01 18:00:00', 'ios-77aa',
   1, 28, 44, 9, 14, 2, 0,
   7200, 10, 2, CONCAT(@today, ' 00:30:00'), '{"7":10}', '{}', 0);
