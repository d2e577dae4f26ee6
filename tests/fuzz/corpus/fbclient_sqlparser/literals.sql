select 'FROM' as f, "WHERE" /* order by */ from t -- where y
where x = 'it''s' and c = x'0aF' and d = 0x1f and e<>-5.5